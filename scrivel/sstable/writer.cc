#include "scrivel/sstable/writer.h"

#include "scrivel/common/debug_text.h"

namespace scrivel::sstable {

namespace {

// Length of the valid UTF-8 sequence at the start of `b`, or of its longest
// valid prefix negated (at least -1) when it is not valid.
int utf8_sequence(std::span<const std::uint8_t> b) {
  const std::uint8_t c = b[0];
  int len;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= b.size()) return -i;
    const std::uint8_t next = b[i];
    if (next < (i == 1 ? lo : 0x80) || next > (i == 1 ? hi : 0xBF)) return -i;
  }
  return len;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string text;
  while (!bytes.empty()) {
    const int len = utf8_sequence(bytes);
    if (len > 0) {
      text.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(len));
      bytes = bytes.subspan(static_cast<std::size_t>(len));
    } else {
      text += "\xEF\xBF\xBD";  // U+FFFD
      bytes = bytes.subspan(static_cast<std::size_t>(-len));
    }
  }
  return text;
}

}  // namespace

std::string keys_not_increasing_message(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key) {
  return "Keys should be increasing. (" + common::debug_quoted(lossy_utf8(previous)) + " > " +
         common::debug_quoted(lossy_utf8(key)) + ")";
}

}  // namespace scrivel::sstable
