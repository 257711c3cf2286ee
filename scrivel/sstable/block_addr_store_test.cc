/*
 * Checks that block addresses survive being written, serialized and read back. The helper `blocks`
 * lays out contiguous blocks and `serialize` runs the writer over them; the tests then open the
 * bytes and compare both the addresses and the packed layout, which is an 8-byte length, 36-byte
 * group metas and bit-packed residuals. Groups hold 128 blocks, so several tests sit on that
 * boundary. Others cover damaged metas, key shortening and bit extraction.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/sstable/block_addr_store.h"
#include "scrivel/sstable/sstable_index.h"
#include "src/base/endian.h"

namespace scrivel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes key(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

TEST(FindShorterStrInBetween, ShortensOnlyByTheCheapRule) {
  // The byte after the common prefix stays, then the first later byte below 0xFF is raised by one
  // and the rest is cut. For "hello world" and "help" the prefix is "hel", the next "l" stays and
  // "o" becomes "p". Without such a byte the left key comes back unchanged.
  const struct {
    Bytes left, right, expected;
  } cases[] = {
      {key("hello world"), key("help"), key("hellp")},
      {key("ab"), key("abc"), key("ab")},
      {key("abc"), key("abd"), key("abc")},
      {Bytes{'a', 0xFF, 0xFF}, Bytes{'b'}, Bytes{'a', 0xFF, 0xFF}},
      {Bytes{'a', 0xFF, 0x01, 0x07}, Bytes{'b'}, Bytes{'a', 0xFF, 0x02}},
      {Bytes{}, key("a"), Bytes{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_shorter_str_in_between(c.left, c.right), c.expected);
  }
  EXPECT_THROW(find_shorter_str_in_between(key("b"), key("a")), std::logic_error);
  EXPECT_THROW(find_shorter_str_in_between(key("a"), key("a")), std::logic_error);
}

Bytes serialize(const std::vector<BlockAddr>& addrs) {
  BlockAddrStoreWriter writer;
  for (const auto& a : addrs) writer.write_block_meta(a);
  Bytes out;
  writer.serialize(&out);
  return out;
}

// Blocks of the given lengths and key counts, one after the other from `start`.
std::vector<BlockAddr> blocks(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& len_and_keys,
                              std::uint64_t start = 0) {
  std::vector<BlockAddr> out;
  std::uint64_t ordinal = 0;
  for (const auto& [len, keys] : len_and_keys) {
    // Lengths 4010 and 3000 with 300 and 200 keys give ordinal 0 at 0..4010 and ordinal 300 at
    // 4010..7010; the last key count shows up in no address.
    out.push_back(BlockAddr{ordinal, ByteRange{start, start + len}});
    start += len;
    ordinal += keys;
  }
  return out;
}

TEST(BlockAddrStore, TwoBlocksMakeOneGroup) {
  const auto addrs = blocks({{4010, 300}, {3000, 200}});
  const Bytes bytes = serialize(addrs);
  const auto store = BlockAddrStore::open(common::SharedBytes::from_vec(bytes));
  ASSERT_EQ(store.num_groups(), 1u);
  // block_len counts the blocks after the group's first, so two blocks give 1 and a lone block
  // gives 0.
  EXPECT_EQ(store.get_block_meta(0)->block_len, 1);
  EXPECT_EQ(store.get(0), addrs[0]);
  EXPECT_EQ(store.get(1), addrs[1]);
  EXPECT_EQ(store.get(2), std::nullopt);
  // Block 128 would open a second group, so this asks past the groups, while block 2 asks past the
  // end of an existing one.
  EXPECT_EQ(store.get(128), std::nullopt);
}

TEST(BlockAddrStore, ALoneLastGroupStoresOneResidualOfOne) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shape(129, {4000, 100});
  shape.back() = {1234, 7};
  const auto addrs = blocks(shape);
  const Bytes bytes = serialize(addrs);
  const auto store = BlockAddrStore::open(common::SharedBytes::from_vec(bytes));
  ASSERT_EQ(store.num_groups(), 2u);
  const auto meta = *store.get_block_meta(1);
  EXPECT_EQ(meta.block_len, 0);
  EXPECT_EQ(meta.first_ordinal_slope, 0u);
  EXPECT_EQ(meta.first_ordinal_nbits, 1);
  // With no second block, the end is the only point to fit: 1234 bytes past the start.
  EXPECT_EQ(meta.range_start_slope, 1234u);
  EXPECT_EQ(meta.range_start_nbits, 1);
  // The 8 is the length field and the 72 two metas of 36 bytes; offsets count from the end of the
  // metas.
  EXPECT_EQ(meta.offset + 1, bytes.size() - 8 - 72);  // its bits are the last byte
  EXPECT_EQ(bytes.back(), 0x01);
  // Equal blocks: residuals all 1 at width 1, so the first group's bits are
  // 127 ones for starts, 127 for ordinals and one for the end.
  const auto first = *store.get_block_meta(0);
  EXPECT_EQ(first.range_start_nbits, 1);
  EXPECT_EQ(first.first_ordinal_nbits, 1);
  EXPECT_EQ(first.range_start_slope, 4000u);
  EXPECT_EQ(first.first_ordinal_slope, 100u);
  EXPECT_EQ(meta.offset, 32u);  // ceil(255 / 8)
  for (std::uint64_t b = 0; b < 129; ++b) EXPECT_EQ(store.get(b), addrs[b]) << b;
  EXPECT_EQ(store.get(129), std::nullopt);
  EXPECT_EQ(store.get(256), std::nullopt);
}

TEST(BlockAddrStore, RoundTripsRandomBlocksAndLocatesOrdinals) {
  std::mt19937_64 rng(7);
  for (const std::size_t count : {1, 2, 127, 128, 129, 300, 1000}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> shape;
    for (std::size_t i = 0; i < count; ++i) {
      // Mostly similar blocks with an occasional outlier, as real tables have.
      const bool outlier = rng() % 17 == 0;
      shape.emplace_back(outlier ? 1 + rng() % 100000 : 4000 + rng() % 200, outlier ? 1 + rng() % 5000 : 1 + rng() % 60);
    }
    const auto addrs = blocks(shape, rng() % 1000);
    const Bytes bytes = serialize(addrs);
    const auto store = BlockAddrStore::open(common::SharedBytes::from_vec(bytes));
    for (std::size_t b = 0; b < count; ++b) ASSERT_EQ(store.get(b), addrs[b]) << count << " " << b;
    EXPECT_EQ(store.get(count), std::nullopt);
    for (std::size_t b = 0; b < count; ++b) {
      const std::uint64_t first = addrs[b].first_ordinal;
      // The last block has no successor to limit it, so ordinals beyond its first still locate it.
      const std::uint64_t last = b + 1 < count ? addrs[b + 1].first_ordinal - 1 : first + 10;
      for (const std::uint64_t ord : {first, (first + last) / 2, last}) {
        ASSERT_EQ(store.locate_with_ord(ord), b) << count << " " << ord;
      }
    }
  }
}

TEST(BlockAddrStore, RefusesDamagedMetas) {
  const Bytes good = serialize(blocks({{4010, 300}, {3000, 200}, {4100, 250}}));
  auto expect_damaged = [](const Bytes& bytes) {
    EXPECT_THROW(BlockAddrStore::open(common::SharedBytes::from_vec(bytes)), common::IoError);
  };
  expect_damaged(Bytes{1, 0, 0});
  Bytes long_metas = good;
  ruvonex::base::store_le<std::uint64_t>(long_metas.data(), 1000);
  expect_damaged(long_metas);
  // Bytes 32 and 33 of a meta hold its two bit widths; each is damaged alone, in a fresh copy.
  for (const std::size_t width_at : {8 + 32, 8 + 33}) {
    for (const std::uint8_t width : {0, 57, 64}) {
      Bytes bad = good;
      bad[width_at] = width;
      expect_damaged(bad);
    }
  }
  Bytes big_group = good;
  // With the first block added, 128 would mean 129 blocks, one more than a group holds.
  ruvonex::base::store_le<std::uint16_t>(big_group.data() + 8 + 34, 128);
  expect_damaged(big_group);
  Bytes far_offset = good;
  ruvonex::base::store_le<std::uint64_t>(far_offset.data() + 8, 1000);
  expect_damaged(far_offset);
}

TEST(BlockAddrStoreWriter, RefusesAddressesTooFarApartForTheReader) {
  BlockAddrStoreWriter writer;
  writer.write_block_meta(BlockAddr{0, ByteRange{0, 10}});
  // No single slope comes near both starts, 10 and 2^60, so some residual needs more than 56 bits.
  // The writes succeed; serialize is what refuses.
  writer.write_block_meta(BlockAddr{1, ByteRange{10, std::uint64_t{1} << 60}});
  writer.write_block_meta(BlockAddr{2, ByteRange{std::uint64_t{1} << 60, (std::uint64_t{1} << 60) + 5}});
  Bytes out;
  EXPECT_THROW(writer.serialize(&out), common::IoError);
}

TEST(ExtractBits, ReadsPastTheEndAsZero) {
  const Bytes data = {0xFF, 0x0F};
  EXPECT_EQ(extract_bits(data, 0, 12), 0xFFFu);
  // Bits count from the lowest bit of the first byte, so the data reads as 0x0FFF and skipping 4
  // bits leaves 0xFF.
  EXPECT_EQ(extract_bits(data, 4, 12), 0x0FFu);
  EXPECT_EQ(extract_bits(data, 100, 56), 0u);
  EXPECT_EQ(extract_bits(data, 3, 0), 0u);
}

}  // namespace
}  // namespace scrivel::sstable
