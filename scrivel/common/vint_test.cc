/*
 * Checks the VInt encoders and decoders against known bytes and against each other. encode wraps
 * the general 64-bit encoder and is the reference that the 32-bit encoder and readers must match.
 * Other tests feed input with no stop byte, over-long input and 128-bit values, and several also
 * check how far the cursor moved.
 */
#include "scrivel/common/vint.h"

#include <gtest/gtest.h>

#include <random>

#include "scrivel/common/serialize.h"

namespace scrivel::common {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec encode(std::uint64_t v) {
  ByteVec out;
  VInt::serialize_into_vec(v, &out);
  return out;
}

TEST(VInt, EncodesKnownValuesAndLengths) {
  const struct {
    std::uint64_t value;
    ByteVec bytes;
  } cases[] = {
      {0, {0x80}},
      {5, {0x85}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16384, {0x00, 0x00, 0x81}},
      {~0ull, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.value), c.bytes) << c.value;
    Bytes in(c.bytes);
    EXPECT_EQ(VInt::deserialize_u64(in), c.value);
    EXPECT_TRUE(in.empty());
  }
  for (unsigned bits = 1; bits <= 64; ++bits) {
    // Shifting a 64-bit one by 64 is undefined, so the full-width value is spelled out.
    const std::uint64_t below = bits == 64 ? ~0ull : (1ull << bits) - 1;
    // The division rounds up: 7 bits fit one byte, 8 need two and 64 need ten.
    EXPECT_EQ(encode(below).size(), (bits + 6) / 7) << bits;
  }
}

TEST(VInt, U32PathsAgreeWithGeneralEncoder) {
  // A fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  // The fixed values sit on both sides of each length change, where an off-by-one in a threshold
  // would show.
  std::vector<std::uint32_t> values = {0, 1, 127, 128, 16383, 16384, (1u << 21) - 1, 1u << 21,
                                       (1u << 28) - 1, 1u << 28, 0xFFFFFFFFu};
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<std::uint32_t>(rng() >> (rng() % 33)));
  for (const std::uint32_t v : values) {
    std::uint8_t buf[8];
    const Bytes fast = serialize_vint_u32(v, buf);
    const ByteVec expected = encode(v);
    ASSERT_EQ(ByteVec(fast.begin(), fast.end()), expected) << v;
    ByteVec padded = expected;
    // The extra byte has its high bit set too, so a reader that misses the real stop byte would
    // report a longer length. It must also be the one byte left in cursor below.
    padded.push_back(0xFF);
    const auto [value, len] = read_u32_vint_no_advance(padded);
    EXPECT_EQ(value, v);
    EXPECT_EQ(len, expected.size());
    EXPECT_EQ(vint_len(padded), expected.size());
    Bytes cursor(padded);
    EXPECT_EQ(read_u32_vint(cursor), v);
    EXPECT_EQ(cursor.size(), 1u);
  }
}

TEST(VInt, U32ReadersRejectMissingStopByte) {
  // The last case does have a stop byte, but in sixth place, beyond the five a 32-bit value may
  // use.
  const ByteVec no_stop[] = {{}, {0x2C}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x86}};
  for (const ByteVec& bytes : no_stop) {
    Bytes cursor(bytes);
    try {
      read_u32_vint(cursor);
      FAIL() << "accepted " << bytes.size() << " bytes";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_STREQ(e.what(), "Corrupted data. Invalid VInt 32");
    }
    // A failed read must leave the cursor where it was.
    EXPECT_EQ(cursor.size(), bytes.size());
    EXPECT_EQ(vint_len(bytes), 0u);
  }
  // 0x2C is 44 and the second group is 2 << 7 = 256, together 300; the trailing FF is not touched.
  EXPECT_EQ(read_u32_vint_no_advance(ByteVec{0x2C, 0x82, 0xFF}), std::make_pair(300u, std::size_t{2}));
}

TEST(VInt, TruncatedStreamFails) {
  // None of these bytes has the high bit set, so the decoder runs out while still expecting
  // another group.
  const ByteVec truncated[] = {{}, {0x2C}, {0x00, 0x00, 0x7F}};
  for (const ByteVec& bytes : truncated) {
    Bytes in(bytes);
    try {
      VInt::deserialize_u64(in);
      FAIL();
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      EXPECT_STREQ(e.what(), "Reach end of buffer while reading VInt");
    }
    Bytes in128(bytes);
    EXPECT_THROW(VIntU128::deserialize(in128), IoError);
  }
}

TEST(VInt, OverlongEncodingKeepsLowBitsAndStopsAtStopByte) {
  // The first ten 7F groups already fill all 64 bits and the other twenty are dropped. Decoding
  // still has to go on to 81; the 85 behind it is a separate value and must stay unread.
  ByteVec bytes(30, 0x7F);
  bytes.push_back(0x81);
  bytes.push_back(0x85);
  Bytes in(bytes);
  EXPECT_EQ(VInt::deserialize_u64(in), ~0ull);
  EXPECT_EQ(in.size(), 1u);
}

TEST(VInt, U128RoundTrips) {
  const u128 big = (static_cast<u128>(0x0123456789ABCDEFull) << 64) | 0xFEDCBA9876543210ull;
  // The fourth value is 2^64, whose only set bit would be lost by any step that works in 64 bits.
  const u128 values[] = {0, 127, 128, static_cast<u128>(~0ull) + 1, big, ~static_cast<u128>(0)};
  for (const u128 v : values) {
    ByteVec out;
    serialize(VIntU128{v}, out);
    EXPECT_LE(out.size(), VIntU128::MAX_LEN);
    Bytes in(out);
    EXPECT_TRUE(deserialize<VIntU128>(in).value == v);
    EXPECT_TRUE(in.empty());
  }
  ByteVec out;
  serialize(VIntU128{~static_cast<u128>(0)}, out);
  // 128 bits make 18 full groups and one of 2 bits, so the largest value reaches MAX_LEN exactly.
  EXPECT_EQ(out.size(), 19u);
}

}  // namespace
}  // namespace scrivel::common
