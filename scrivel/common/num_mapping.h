// Order-preserving mappings of signed and floating-point numbers onto u64:
// the unsigned order of the result is the numeric order of the input, so
// numeric terms and columns sort as bytes.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <variant>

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

// The one kind a number inside a JSON value is indexed and searched as, so
// that 3, 3u and 3.0 meet in one term: signed when the value is a whole
// number in [-2^63, 2^63), unsigned when it is a whole number in
// [2^63, 2^64), a float otherwise (fractions, larger magnitudes, infinities,
// NaN). Every conversion is exact: 2^63 stays unsigned rather than
// saturating to 2^63 - 1, and 2^64 stays a float.
using NormalizedNumber = std::variant<std::int64_t, std::uint64_t, double>;

inline NormalizedNumber normalize_u64(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  return v;
}

inline NormalizedNumber normalize_f64(double v) {
  constexpr double TWO_POW_63 = 9223372036854775808.0;
  constexpr double TWO_POW_64 = 18446744073709551616.0;
  if (!std::isfinite(v) || std::trunc(v) != v) return v;
  if (v >= -TWO_POW_63 && v < TWO_POW_63) return static_cast<std::int64_t>(v);
  if (v >= TWO_POW_63 && v < TWO_POW_64) return static_cast<std::uint64_t>(v);
  return v;
}

inline void replace_in_place(std::uint8_t needle, std::uint8_t replacement, std::span<std::uint8_t> bytes) {
  for (std::uint8_t& b : bytes) {
    if (b == needle) b = replacement;
  }
}

}  // namespace scrivel::common
