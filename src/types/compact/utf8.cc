/*
 * Checks strict UTF-8 in one forward pass: the lead byte fixes the sequence length and the range
 * of the second byte, and later bytes need only be continuations. Empty input is valid.
 */
#include "src/types/compact/utf8.h"

#include <cstddef>
#include <cstdint>

namespace ruvonex::types::compact {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the first continuation byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) lo = 0xA0;       // overlong
      else if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;       // overlong
      else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Guarantees that p[i + extra] exists: a three-byte lead with two bytes left gives 2 <= 2 and
    // fails.
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace ruvonex::types::compact
