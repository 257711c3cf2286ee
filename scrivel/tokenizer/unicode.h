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
