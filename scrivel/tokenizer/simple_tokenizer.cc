#include "scrivel/tokenizer/simple_tokenizer.h"

#include <array>
#include <cstdint>

#include "scrivel/tokenizer/unicode.h"

namespace scrivel::tokenizer {
namespace {

constexpr std::array<bool, 128> ASCII_ALPHANUMERIC = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return table;
}();

// Reads the character at *offset, advances past it and tells whether it is
// alphanumeric. ASCII is answered without decoding.
inline bool read_alphanumeric(std::string_view text, std::size_t* offset) {
  const auto byte = static_cast<std::uint8_t>(text[*offset]);
  if (byte < 0x80) {
    ++*offset;
    return ASCII_ALPHANUMERIC[byte];
  }
  const std::int32_t c = next_code_point(text, offset);
  return c >= 0 && is_alphanumeric(static_cast<std::uint32_t>(c));
}

}  // namespace

bool SimpleTokenStream::advance() {
  token_->text.clear();
  ++token_->position;  // wraps from the fresh token's largest value to 0
  const std::size_t length = text_.size();
  std::size_t start;
  for (;;) {
    if (chars_ >= length) return false;
    start = chars_;
    if (read_alphanumeric(text_, &chars_)) break;
  }
  std::size_t end = length;
  while (chars_ < length) {
    const std::size_t at = chars_;
    if (!read_alphanumeric(text_, &chars_)) {
      end = at;  // the separator is consumed with the token
      break;
    }
  }
  token_->offset_from = start;
  token_->offset_to = end;
  token_->text.append(text_.substr(start, end - start));
  return true;
}

}  // namespace scrivel::tokenizer
