/*
 * Judges UTF-8 from the lead byte, which fixes a sequence's length and the range its second byte
 * must fall in; the whole-text check walks forward by the lengths this yields.
 */
#include "src/base/utf8.h"

#include <cstddef>

#include "src/base/bytes.h"

namespace ruvonex::base {

int utf8_sequence(std::span<const std::uint8_t> bytes) {
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return 1;
  int len;
  std::uint8_t lo = 0x80;  // bounds of the first continuation byte
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;       // overlong
    else if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;       // overlong
    else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    // The i bytes before this one fitted, so -i is the prefix length: E2 82 at the end of input
    // stops at i = 2 and gives -2.
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const std::uint8_t next = bytes[static_cast<std::size_t>(i)];
    if (next < (i == 1 ? lo : 0x80) || next > (i == 1 ? hi : 0xBF)) return -i;
  }
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  std::span<const std::uint8_t> rest = bytes_of(bytes);
  while (!rest.empty()) {
    if (rest[0] < 0x80) {
      rest = rest.subspan(1);
      continue;
    }
    const int len = utf8_sequence(rest);
    if (len < 0) return false;
    // The length is at least 1 and was checked against the input, so the walk advances and stays
    // in bounds.
    rest = rest.subspan(static_cast<std::size_t>(len));
  }
  return true;
}

}  // namespace ruvonex::base
