#include "scrivel/tokenizer/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>

namespace scrivel::tokenizer {
namespace {

bool compute_alphanumeric(std::uint32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto cp = static_cast<UChar32>(c);
  if (c > 0xA9 && u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  if (c >= 0xB2) {
    const std::int8_t category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
  }
  return false;
}

// The Basic Multilingual Plane answered from a bit table (8 KiB, built once):
// the simple tokenizer asks for every character it reads.
constexpr std::uint32_t TABLE_SIZE = 0x10000;

const std::bitset<TABLE_SIZE>& alphanumeric_table() {
  static const std::unique_ptr<std::bitset<TABLE_SIZE>> table = [] {
    auto bits = std::make_unique<std::bitset<TABLE_SIZE>>();
    for (std::uint32_t c = 0; c < TABLE_SIZE; ++c) bits->set(c, compute_alphanumeric(c));
    return bits;
  }();
  return *table;
}

void append_utf8(std::uint32_t c, std::string* out) {
  std::array<std::uint8_t, U8_MAX_LENGTH> bytes;
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes.data(), length, static_cast<UChar32>(c));
  out->append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
}

void append_code_point_lowercase(UChar32 c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  // The full mapping of a lone code point: with nothing around it, no
  // context-dependent rule (final sigma) can apply.
  std::array<UChar, 2> source;
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source.data(), source_length, c);
  std::array<UChar, 8> lowered;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), source.data(), source_length, "", &status);
  if (U_FAILURE(status) || lowered_length > static_cast<std::int32_t>(lowered.size())) {
    append_utf8(static_cast<std::uint32_t>(u_tolower(c)), out);
    return;
  }
  for (std::int32_t i = 0; i < lowered_length;) {
    UChar32 mapped;
    U16_NEXT_UNSAFE(lowered.data(), i, mapped);
    append_utf8(static_cast<std::uint32_t>(mapped), out);
  }
}

}  // namespace

bool is_alphanumeric(std::uint32_t code_point) {
  if (code_point < TABLE_SIZE) return alphanumeric_table()[code_point];
  return compute_alphanumeric(code_point);
}

std::int32_t next_code_point(std::string_view text, std::size_t* offset) {
  // Decode from a window of at most one sequence, so that texts of any
  // length stay within the 32-bit indexes of the decoder.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + *offset);
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(U8_MAX_LENGTH, text.size() - *offset));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, length, c);
  *offset += c < 0 ? 1 : static_cast<std::size_t>(i);
  return c;
}

void append_lowercase(std::string_view text, std::string* out) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    const std::int32_t c = next_code_point(text, &offset);
    // Most code points map to themselves (caseless scripts, lower-case
    // letters): their bytes are copied without asking for the mapping.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
      out->append(text.substr(start, offset - start));
    } else {
      append_code_point_lowercase(c, out);
    }
  }
}

}  // namespace scrivel::tokenizer
