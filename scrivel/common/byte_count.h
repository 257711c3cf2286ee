// A number of bytes with a human-readable text ("999 B", "1.50 KB").
#pragma once

#include <cstdint>
#include <string>

namespace scrivel::common {

class ByteCount {
 public:
  constexpr explicit ByteCount(std::uint64_t bytes = 0) : bytes_(bytes) {}
  constexpr std::uint64_t get_bytes() const { return bytes_; }
  // Below 1000: "<n> B"; otherwise two decimals of the largest unit (KB, MB,
  // GB, TB, PB, powers of 1000) whose threshold is reached. Also the debug text.
  std::string human_readable() const;
  friend constexpr bool operator==(ByteCount, ByteCount) = default;

 private:
  std::uint64_t bytes_;
};

}  // namespace scrivel::common
