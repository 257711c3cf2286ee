#include "scrivel/common/debug_text.h"

#include <cstdio>

namespace scrivel::common {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
          out += buf;
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_option(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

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

}  // namespace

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

}  // namespace scrivel::common
