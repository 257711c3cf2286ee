#include "src/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruvonex::base {
namespace {

TEST(Utf8, Validation) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},              // cut short
      {"\xE2\x82", false},
      {"\x80", false},              // stray continuation
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, Ascii) {
  const struct {
    std::string text;
    bool ascii;
  } cases[] = {
      {"", true},
      {"12345", true},
      {std::string("a\0b", 3), true},
      {"\x7F", true},
      {std::string(40, 'x') + "\x80", false},  // the last byte of a long text
      {"\xC3\xA9t\xC3\xA9", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ascii(c.text), c.ascii) << c.text;
}

// The sequence lengths a lossy decoder steps by: a well-formed sequence whole,
// an ill-formed one by its longest prefix that could still begin a sequence.
TEST(Utf8, SequenceAtStart) {
  const struct {
    std::vector<std::uint8_t> bytes;
    int length;
  } cases[] = {
      {{'a', 0xFF}, 1},
      {{0xC3, 0xA9, 'x'}, 2},
      {{0xF0, 0x9F, 0x98, 0x80}, 4},
      {{0x80}, -1},                    // stray continuation
      {{0xC0, 0xAF}, -1},              // lead byte of an overlong form only
      {{0xE0, 0x80, 0xAF}, -1},        // overlong: the first continuation is out of range
      {{0xED, 0xA0, 0x80}, -1},        // surrogate
      {{0xE2, 0x82}, -2},              // cut short after a valid prefix
      {{0xF0, 0x9F, 0x98, 'a'}, -3},   // broken by an ASCII byte
      {{0xF4, 0x90, 0x80, 0x80}, -1},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_sequence(c.bytes), c.length) << c.bytes.size();
}

}  // namespace
}  // namespace ruvonex::base
