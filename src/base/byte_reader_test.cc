/*
 * Checks the little-endian reader on reads that fit, on reads past the end and with a handler that
 * returns. A short read reaches the test as the text wanted@position/size, so one string
 * comparison covers all three numbers of the report.
 */
#include "src/base/byte_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ruvonex::base {
namespace {

struct Short : std::runtime_error {
  explicit Short(const ShortRead& s)
      : std::runtime_error(std::to_string(s.wanted) + "@" + std::to_string(s.position) + "/" +
                           std::to_string(s.size)) {}
};
[[noreturn]] void fail(const ShortRead& s) { throw Short(s); }

TEST(ByteReader, ReadsLittleEndianValuesInOrder) {
  const std::vector<std::uint8_t> bytes = {7,    0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 1,    0,
                                           0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF,
                                           0xFF, 0,    0,    0x80, 0x3F, 'a',  'b'};
  // The widths 1 + 2 + 4 + 8 + 4 + 4 use 23 of the 25 bytes, which leaves the two letters for
  // take.
  ByteReader r(bytes, fail);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0x12345678u);
  EXPECT_EQ(r.u64(), 1u);
  EXPECT_EQ(r.i32(), -1);
  // The bytes 00 00 80 3F, lowest first, form 0x3F800000, the IEEE 754 pattern of 1.0.
  EXPECT_EQ(r.f32(), 1.0f);
  EXPECT_EQ(r.remaining(), 2u);
  const auto tail = r.take(2);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "ab");
  EXPECT_EQ(r.position(), bytes.size());
}

TEST(ByteReader, ReportsEveryShortReadThroughTheCallersError) {
  const std::vector<std::uint8_t> bytes(6, 0);
  struct Case {
    std::size_t start;
    std::function<void(ByteReader&)> read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, [](ByteReader& r) { r.u64(); }, "8@0/6"},
      {4, [](ByteReader& r) { r.u32(); }, "4@4/6"},
      {6, [](ByteReader& r) { r.u8(); }, "1@6/6"},
      {9, [](ByteReader& r) { r.take(0); }, "0@9/6"},  // a start past the end
      {0, [](ByteReader& r) { r.take(UINT64_MAX); }, "18446744073709551615@0/6"},
  };
  for (const auto& c : cases) {
    // Built outside the try, so a start past the end has to be accepted here and reported by the
    // first read, even one of zero bytes.
    ByteReader r(bytes, fail, c.start);
    try {
      c.read(r);
      ADD_FAILURE() << c.error << ": no error";
    } catch (const Short& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(r.position(), c.start) << c.error;  // a failed read consumes nothing
  }
}

TEST(ByteReader, AHandlerThatReturnsStillStopsTheRead) {
  const std::vector<std::uint8_t> bytes(2, 0);
  // Four bytes are wanted and two are there. As this handler swallows the report, the reader
  // itself has to throw.
  ByteReader r(bytes, [](const ShortRead&) {});
  EXPECT_THROW(r.u32(), std::logic_error);
}

}  // namespace
}  // namespace ruvonex::base
