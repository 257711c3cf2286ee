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

bool AlphanumericRuns::next_run(std::string_view text, std::size_t* next, std::size_t* start,
                                std::size_t* end) {
  const std::size_t length = text.size();
  for (;;) {
    if (*next >= length) return false;
    *start = *next;
    if (read_alphanumeric(text, next)) break;
  }
  *end = length;
  while (*next < length) {
    const std::size_t at = *next;
    if (!read_alphanumeric(text, next)) {
      *end = at;  // the separator is consumed with the run
      break;
    }
  }
  return true;
}

}  // namespace scrivel::tokenizer
