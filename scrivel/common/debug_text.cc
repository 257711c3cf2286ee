/*
 * Builds debug notation for strings, optional strings and floating-point numbers, and turns
 * arbitrary bytes into valid UTF-8. Optional strings reuse the quoting function, and both float
 * widths share one template.
 */
#include "scrivel/common/debug_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "src/base/utf8.h"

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
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters. The cast lets multi-byte UTF-8 through.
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

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string text;
  while (!bytes.empty()) {
    const int len = ruvonex::base::utf8_sequence(bytes);
    if (len > 0) {
      text.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(len));
      bytes = bytes.subspan(static_cast<std::size_t>(len));
    } else {
      // A result that is not positive carries the number of bad bytes to skip, negated.
      text += "\xEF\xBF\xBD";  // U+FFFD
      bytes = bytes.subspan(static_cast<std::size_t>(-len));
    }
  }
  return text;
}

namespace {

// Kept generic so that a float gets its own shortest digits: 0.1f prints "0.1", not the longer
// digits of its value as a double.
template <typename Float>
std::string debug_float(Float value) {
  // Handled first, since neither name would pass the test for a point or exponent below and would
  // gain ".0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string debug_f64(double value) { return debug_float(value); }
std::string debug_f32(float value) { return debug_float(value); }

}  // namespace scrivel::common
