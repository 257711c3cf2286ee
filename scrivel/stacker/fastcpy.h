// Copies and comparisons of short byte runs (keys and list data are mostly a
// few bytes): overlapping fixed-size moves instead of a length loop.
#pragma once

#include <cstdint>
#include <cstring>

namespace scrivel::stacker {

inline void fast_short_copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  auto move2 = [&](std::size_t size) {
    std::uint8_t head[16], tail[16];
    std::memcpy(head, src, size);
    std::memcpy(tail, src + n - size, size);
    std::memcpy(dst, head, size);
    std::memcpy(dst + n - size, tail, size);
  };
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else if (n < 8) {
    move2(4);
  } else if (n <= 16) {
    move2(8);
  } else if (n <= 32) {
    move2(16);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Equality of two runs of the same length n.
inline bool fast_short_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  auto ends_equal = [&](std::size_t size) {
    return std::memcmp(a, b, size) == 0 && std::memcmp(a + n - size, b + n - size, size) == 0;
  };
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n < 8) return ends_equal(4);
  if (n <= 16) return ends_equal(8);
  for (std::size_t i = 0; i + 16 <= n; i += 16) {
    if (std::memcmp(a + i, b + i, 16) != 0) return false;
  }
  return std::memcmp(a + n - 16, b + n - 16, 16) == 0;
}

}  // namespace scrivel::stacker
