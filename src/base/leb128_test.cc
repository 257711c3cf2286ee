/*
 * Checks the LEB128 coder against byte strings written out by hand. One table sends each value
 * through both writers, the size function and the reader, so that all four have to agree on the
 * same bytes. The other feeds the reader input that is cut short, too long or just at a limit, and
 * pins the fault, the length and the partial value it hands back.
 */
#include "src/base/leb128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ruvonex::base::leb128_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Leb128, WritesAndReadsTheSameBytes) {
  const struct {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFF'FFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {~std::uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A byte already in the vector shows that put_leb128 appends: the comparison starts one past
    // it, so a vector cleared first would lose a byte of the encoding and fail.
    Bytes appended = {0xEE};
    put_leb128(&appended, c.value);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), c.bytes);
    std::uint8_t buffer[LEB128_MAX_BYTES];
    const std::size_t n = write_leb128(c.value, buffer);
    EXPECT_EQ(Bytes(buffer, buffer + n), c.bytes);
    EXPECT_EQ(leb128_size(c.value), c.bytes.size());

    Bytes followed = c.bytes;
    followed.push_back(0x85);  // not part of the value
    // Nine groups of 7 bits cover 63 bits, so the tenth byte of a u64 may hold only bit 63: 01
    // passes the limit of 2, and 02 would not.
    const Leb128Read r = read_leb128(followed, LEB128_MAX_BYTES, 2);
    EXPECT_EQ(r.fault, Leb128Fault::none);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.length, c.bytes.size());
  }
}

// The bounds each format reads with: a u32 of the compact encoding (five
// bytes, the last below 16), a u64 (ten, the last below 2), and the
// SSTables' (ten, any last byte, whose bits past the 64th are dropped).
TEST(Leb128, ReportsValuesCutShortOrTooLong) {
  const struct {
    const char* name;
    Bytes bytes;
    std::size_t max_bytes;
    std::uint8_t last_byte_limit;
    Leb128Fault fault;
    // Counts the faulty byte too: the six-byte u32 stops at 5, because its fifth byte, 0x80, is
    // not below 16.
    std::size_t length;
    // On a fault, the groups gathered before it: 0xAC alone leaves its low 7 bits, 0x2C.
    std::uint64_t value;
  } cases[] = {
      {"empty", {}, 5, 16, Leb128Fault::truncated, 0, 0},
      {"no last byte", {0xAC}, 5, 16, Leb128Fault::truncated, 1, 0x2C},
      {"cut before the fifth of five", {0x80, 0x80, 0x80, 0x80}, 5, 16, Leb128Fault::truncated, 4, 0},
      {"u32 fifth byte too big", {0x80, 0x80, 0x80, 0x80, 0x10}, 5, 16, Leb128Fault::overlong, 5, 0},
      {"u32 of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 5, 16, Leb128Fault::overlong, 5, 0},
      {"u32 largest", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 5, 16, Leb128Fault::none, 5, 0xFFFF'FFFFu},
      {"u64 tenth byte too big",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       10,
       2,
       Leb128Fault::overlong,
       10,
       0},
      {"tenth byte's high bits dropped",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       10,
       0x80,
       Leb128Fault::none,
       10,
       ~std::uint64_t{0}},
      {"eleven bytes", Bytes(11, 0x80), 10, 0x80, Leb128Fault::overlong, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Leb128Read r = read_leb128(c.bytes, c.max_bytes, c.last_byte_limit);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.value, c.value);
  }
}

}  // namespace
}  // namespace ruvonex::base::leb128_test
