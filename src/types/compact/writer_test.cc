/*
 * Pins the exact bytes of varints and zigzag integers, then reads values back through Reader to
 * show that both sides agree. The last test writes a record of mixed fields and reads it in the
 * same order, ending with a check that no byte is left over.
 */
#include "src/types/compact/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/types/compact/reader.h"

namespace ruvonex::types::compact {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CompactWriter, VarintBytes) {
  // 300 is 2 * 128 + 44, so the low group 0x2C gains the continuation bit and becomes 0xAC,
  // followed by 0x02. The other rows sit mostly at the edges where the length changes.
  const struct {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    Writer(&out).put_varint(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    Reader r(out);
    EXPECT_EQ(r.varint_u64(), c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(CompactWriter, ZigzagBytes) {
  // -64 maps to 127, the last one-byte value, and 64 maps to 128, the first that needs two.
  const struct {
    std::int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}}, {-1, {0x01}}, {1, {0x02}}, {-2, {0x03}}, {63, {0x7E}}, {-64, {0x7F}},
      {64, {0x80, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    Writer(&out).put_zigzag(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
  // The extremes map to the two largest unsigned values, so they exercise the full ten-byte
  // varint.
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), std::int64_t{-123456789}}) {
    Bytes out;
    Writer(&out).put_zigzag(v);
    EXPECT_EQ(Reader(out).zigzag_i64(), v);
  }
}

TEST(CompactWriter, MixedRecordRoundTrips) {
  Bytes out;
  Writer w(&out);
  // The accented letter takes two bytes in UTF-8, so the length prefix counts bytes, not
  // characters.
  w.put_string("héllo");
  w.put_option_tag(false);
  w.put_option_tag(true);
  w.put_f32(1.5f);
  w.put_f64(-0.25);
  w.put_bool(true);
  w.put_enum(6);
  const Bytes blob = {1, 2, 3};
  w.put_bytes(blob);
  w.put_f32(std::numeric_limits<float>::quiet_NaN());

  // Floats are little-endian IEEE: 1.5f is 0x3FC00000.
  const Bytes f32_bytes = {0x00, 0x00, 0xC0, 0x3F};
  // Searches the whole buffer, so the check does not depend on the offset of the field.
  EXPECT_TRUE(std::search(out.begin(), out.end(), f32_bytes.begin(), f32_bytes.end()) != out.end());

  Reader r(out);
  EXPECT_EQ(r.string(), "héllo");
  EXPECT_FALSE(r.option_tag());
  EXPECT_TRUE(r.option_tag());
  EXPECT_EQ(r.f32(), 1.5f);
  EXPECT_EQ(r.f64(), -0.25);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.enum_index(8), 6u);
  auto b = r.bytes();
  EXPECT_EQ(Bytes(b.begin(), b.end()), blob);
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(r.f32()));
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace ruvonex::types::compact
