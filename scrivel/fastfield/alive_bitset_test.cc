/*
 * Pins the byte layout of a deletes file and the way AliveBitSet reads it. One hand-written body
 * of 100 documents serves as the writer's expected output, as input to open(), and as the base
 * that the other tests alter by single bits or whole words.
 */
#include "scrivel/fastfield/alive_bitset.h"

#include <gtest/gtest.h>

#include <vector>

#include "scrivel/common/bitset.h"

namespace scrivel::fastfield::alive_bitset_test {
namespace {

using common::IoError;
using common::IoErrorKind;
using common::SharedBytes;
using Buf = std::vector<std::uint8_t>;

// 0x64 is 100. Word 0 is full, and word 1 has four full bytes and 0x0F, that is 32 + 4 = 36 bits:
// 64 + 36 = 100.
const Buf HUNDRED_ALIVE = {0x64, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0,    0,    0};

TEST(AliveBitSet, WriterProducesTheGoldenBody) {
  Buf out;
  common::BitSet::with_max_value_and_full(100).serialize(out);
  EXPECT_EQ(out, HUNDRED_ALIVE);
}

TEST(AliveBitSet, OpensAndTests) {
  const AliveBitSet all = AliveBitSet::open(SharedBytes::from_vec(HUNDRED_ALIVE));
  EXPECT_EQ(all.num_alive_docs(), 100u);
  EXPECT_EQ(all.bitset().max_value(), 100u);
  for (std::uint32_t d = 0; d < 100; ++d) EXPECT_TRUE(all.is_alive(d));

  Buf five = HUNDRED_ALIVE;
  // Byte 4 is the first after the header and holds documents 0 to 7.
  five[4] &= ~(1u << 5);
  five[4 + 8 + 3] &= 0x7F;  // document 64 + 31
  const AliveBitSet some = AliveBitSet::open(SharedBytes::from_vec(five));
  EXPECT_EQ(some.num_alive_docs(), 98u);
  EXPECT_TRUE(some.is_deleted(5));
  EXPECT_TRUE(some.is_deleted(95));
  EXPECT_TRUE(some.is_alive(4));
  EXPECT_TRUE(some.is_alive(99));

  // Zero documents need no words, so the bare header is the shortest valid file.
  const AliveBitSet none = AliveBitSet::open(SharedBytes::from_vec({0, 0, 0, 0}));
  EXPECT_EQ(none.num_alive_docs(), 0u);
}

TEST(AliveBitSet, RefusesEveryOtherLength) {
  // max_value 100 needs exactly two words.
  const std::vector<Buf> bad = {
      {}, {0x64}, {0x64, 0, 0},
      Buf(HUNDRED_ALIVE.begin(), HUNDRED_ALIVE.end() - 1),   // not whole words
      Buf(HUNDRED_ALIVE.begin(), HUNDRED_ALIVE.end() - 8),   // one word short
      {0x64, 0, 0, 0},                                        // no words at all
      {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},                   // a word too many
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0},    // 2^32 - 1 documents in one word
  };
  Buf extra = HUNDRED_ALIVE;
  extra.insert(extra.end(), 8, 0);
  Buf past_end = HUNDRED_ALIVE;
  // The length is right here, so only the check on the last word can refuse it: bit 4 of this byte
  // is bit 36 of word 1.
  past_end[4 + 8 + 4] = 0x10;  // number 100 marked alive in a set of 100
  std::vector<Buf> all = bad;
  all.push_back(extra);
  all.push_back(past_end);
  for (const Buf& b : all) {
    try {
      AliveBitSet::open(SharedBytes::from_vec(b));
      FAIL() << "accepted " << b.size() << " bytes";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    }
  }
}

}  // namespace
}  // namespace scrivel::fastfield::alive_bitset_test
