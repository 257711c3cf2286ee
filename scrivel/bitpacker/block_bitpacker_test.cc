/*
 * Checks the packed bytes against a separate bit-by-bit writer for widths 0 to 32 in both
 * variants, then the round trip of strictly sorted blocks and the summing of plain gaps. The
 * random blocks come from generators with fixed seeds, so a failure can be repeated.
 */
#include "scrivel/bitpacker/block_bitpacker.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "src/base/endian.h"

namespace scrivel::bitpacker::block_bitpacker_test {
namespace {

using Block = std::array<std::uint32_t, BLOCK_LEN>;
using ByteVec = std::vector<std::uint8_t>;

// Sse2 can be listed on other platforms too: without the x86-64 code, compress and decompress fall
// through to the scalar loops.
const BlockPackerImpl ALL_IMPLS[] = {BlockPackerImpl::Scalar, BlockPackerImpl::Sse2};

std::uint32_t max_u32_of(unsigned bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

Block random_block(unsigned bits, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Block block{};
  for (auto& v : block) v = static_cast<std::uint32_t>(rng()) & max_u32_of(bits);
  block[static_cast<std::size_t>(rng() % BLOCK_LEN)] = max_u32_of(bits);  // the width is reached
  return block;
}

ByteVec pack(const BlockBitPacker& packer, const Block& block, std::uint8_t bits) {
  // The 0xEE fill makes bytes that compress skipped show up in a comparison, and the resize puts
  // the returned length under test as well.
  ByteVec out(MAX_BLOCK_BYTES, 0xEE);
  out.resize(packer.compress(block.data(), out.data(), bits));
  return out;
}

// The layout written out bit by bit: value i is value i/4 of lane i%4, and
// word w of lane k is the little-endian word 4w + k.
ByteVec reference_layout(const Block& block, unsigned bits) {
  ByteVec out(16 * bits, 0);
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
    const std::size_t lane = i % 4;
    for (unsigned b = 0; b < bits; ++b) {
      if (!((block[i] >> b) & 1u)) continue;
      // At width 5, bit 2 of value 29 is bit 7 × 5 + 2 = 37 of lane 1, which is word 4 × 1 + 1 =
      // 5, byte 20, bit 5 of that byte.
      const std::size_t bit_in_lane = (i / 4) * bits + b;
      const std::size_t word = 4 * (bit_in_lane / 32) + lane;
      out[4 * word + (bit_in_lane % 32) / 8] |= static_cast<std::uint8_t>(1u << (bit_in_lane % 8));
    }
  }
  return out;
}

TEST(BlockBitPacker, EveryWidthMatchesTheLayoutInEveryVariant) {
  for (unsigned bits = 0; bits <= 32; ++bits) {
    SCOPED_TRACE(bits);
    const Block block = random_block(bits, 1000 + bits);
    // Holds exactly because random_block plants the largest value of the width at one position.
    EXPECT_EQ(BlockBitPacker::num_bits(block.data()), bits);
    const ByteVec expected = reference_layout(block, bits);
    for (const BlockPackerImpl impl : ALL_IMPLS) {
      const BlockBitPacker packer(impl);
      const ByteVec packed = pack(packer, block, static_cast<std::uint8_t>(bits));
      EXPECT_EQ(packed, expected) << "variant " << int(impl);
      Block back{};
      // The fill proves that decompress writes every entry, above all at width 0, where no input
      // is read and zeros are still due.
      back.fill(0xDEADBEEF);
      EXPECT_EQ(packer.decompress(packed.data(), back.data(), static_cast<std::uint8_t>(bits)), 16u * bits);
      EXPECT_EQ(back, block);
    }
  }
}

TEST(BlockBitPacker, SmallLayoutByHand) {
  // Width 1, only value 5 set: lane 1, value 1 of the lane -> bit 1 of word 1.
  Block block{};
  block[5] = 1;
  const ByteVec packed = pack(BlockBitPacker(BlockPackerImpl::Scalar), block, 1);
  ByteVec expected(16, 0);
  expected[4] = 0x02;
  EXPECT_EQ(packed, expected);
}

TEST(BlockBitPacker, StrictlySortedAndSortedVariants) {
  std::mt19937 rng(7);
  struct Case {
    std::uint32_t offset;
    std::uint32_t max_gap;
  };
  // A max_gap of 1 gives consecutive ids and so width 0. With 1 << 20 the ids stay at or below 128
  // × 2^20 = 2^27, so they cannot wrap.
  const Case cases[] = {{0, 1}, {0, 5}, {1000, 1}, {1000, 300}, {0, 1u << 20}};
  for (const Case& c : cases) {
    Block block{};
    std::uint32_t prev = c.offset;
    for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
      // Offset 0 lets the first value be 0; otherwise values exceed the offset.
      const std::uint32_t gap = (i == 0 && c.offset == 0 ? 0 : 1) + static_cast<std::uint32_t>(rng() % c.max_gap);
      prev += gap;
      block[i] = prev;
    }
    for (const BlockPackerImpl impl : ALL_IMPLS) {
      const BlockBitPacker packer(impl);
      // The width depends on the offset through the first gap, so all three calls take the same
      // offset.
      const std::uint8_t bits = BlockBitPacker::num_bits_strictly_sorted(c.offset, block.data());
      ByteVec out(MAX_BLOCK_BYTES);
      out.resize(packer.compress_strictly_sorted(c.offset, block.data(), out.data(), bits));
      Block back{};
      packer.decompress_strictly_sorted(c.offset, out.data(), back.data(), bits);
      EXPECT_EQ(back, block) << c.offset << " " << c.max_gap;
    }
  }
  // Consecutive ids from 0 store all zeros: width 0, no bytes.
  Block ids{};
  for (std::uint32_t i = 0; i < BLOCK_LEN; ++i) ids[i] = i;
  EXPECT_EQ(BlockBitPacker::num_bits_strictly_sorted(0, ids.data()), 0);
  // The plain-delta reading: each value is the previous plus the stored value.
  Block gaps{};
  gaps.fill(2);
  ByteVec out(MAX_BLOCK_BYTES);
  const BlockBitPacker packer;
  out.resize(packer.compress(gaps.data(), out.data(), 2));
  Block back{};
  packer.decompress_sorted(10, out.data(), back.data(), 2);
  EXPECT_EQ(back[0], 12u);
  // The last entry is the offset plus all 128 gaps of 2, which is 266.
  EXPECT_EQ(back[127], 10u + 2 * 128);
}

}  // namespace
}  // namespace scrivel::bitpacker::block_bitpacker_test
