// The Unicode facts the tokenizers rely on, one code point at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scrivel::tokenizer {

// A code point of a token of the simple tokenizer: an ASCII letter or digit,
// a code point above U+00A9 with the Alphabetic property, or one from U+00B2
// on whose general category is Nd, Nl or No.
bool is_alphanumeric(std::uint32_t code_point);

// Whether the code point has the Unicode White_Space property.
constexpr bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at text[*offset], which is advanced past it.
// Requires *offset < text.size(). A byte that does not start a well-formed
// UTF-8 sequence comes back as -1 and is consumed alone.
std::int32_t next_code_point(std::string_view text, std::size_t* offset);

// Appends the lower-case form of `text`, mapping each code point on its own
// with the full (possibly multi-code-point) mapping and no look at its
// neighbours: capital sigma always becomes small sigma, never the final form.
// Bytes that are not well-formed UTF-8 are copied unchanged.
void append_lowercase(std::string_view text, std::string* out);

}  // namespace scrivel::tokenizer
