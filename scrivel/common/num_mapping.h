// Order-preserving mappings of signed and floating-point numbers onto u64:
// the unsigned order of the result is the numeric order of the input, so
// numeric terms and columns sort as bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace scrivel::common {

inline constexpr std::uint64_t HIGHEST_BIT = 1ull << 63;

inline constexpr std::uint64_t i64_to_u64(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ HIGHEST_BIT; }
inline constexpr std::int64_t u64_to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v ^ HIGHEST_BIT); }

inline std::uint64_t f64_to_u64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & HIGHEST_BIT) ? ~bits : bits | HIGHEST_BIT;
}
inline double u64_to_f64(std::uint64_t v) {
  return std::bit_cast<double>((v & HIGHEST_BIT) ? v & ~HIGHEST_BIT : ~v);
}

inline void replace_in_place(std::uint8_t needle, std::uint8_t replacement, std::span<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) {
    if (b == needle) b = replacement;
  }
}

}  // namespace scrivel::common
