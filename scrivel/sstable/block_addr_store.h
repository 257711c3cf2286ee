// The block-address store of the version-3 block index: the byte range and
// first ordinal of every block, by block number, in a few bits per block.
//
//   u64 L | L bytes of group metas, 36 per group of 128 blocks | address bits
//
// Group meta (little-endian): u64 offset of the group's bits within the
// address bits, u64 reference start, u64 reference first ordinal, u32 range
// start slope, u32 first ordinal slope, u8 first ordinal width, u8 range start
// width, u16 blocks in the group minus 1.
//
// Bits of a group of n blocks, packed least significant bit first, with
// s(i), o(i) the start and first ordinal of block i relative to block 0 and e
// the relative end of the last block: for i = 1 .. n-1 the residual
// s(i) - range_slope * i + 2^(range_width-1) then o(i) - ordinal_slope * i +
// 2^(ordinal_width-1); then e - range_slope * n + 2^(range_width-1). A block
// ends where the next one starts, so no boundary is stored twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/common/shared_bytes.h"
#include "scrivel/sstable/value.h"

namespace scrivel::sstable {

struct BlockAddr {
  std::uint64_t first_ordinal = 0;  // ordinal of the block's first key
  ByteRange byte_range;             // from the block's length field to its last key byte

  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

struct BlockStartAddr {
  std::uint64_t first_ordinal = 0;
  std::uint64_t byte_range_start = 0;
};

inline constexpr std::size_t BLOCKS_PER_GROUP = 128;
inline constexpr std::size_t BLOCK_META_NUM_BYTES = 36;

// w <= 56 bits at bit position p of `data`, least significant bit first; bytes
// past the end of `data` read as 0.
std::uint64_t extract_bits(std::span<const std::uint8_t> data, std::uint64_t p, unsigned w);

// Linear fit through points (i, v), i >= 1: (slope, width) such that every
// v - slope * i + 2^(width-1) lies in 1 .. 2^width - 1.
std::pair<std::uint32_t, unsigned> find_best_slope(std::span<const std::pair<std::uint64_t, std::uint64_t>> points);

struct BlockAddrBlockMetadata {
  std::uint64_t offset = 0;  // of the group's bits within the address bits
  BlockStartAddr ref_block_addr;
  std::uint32_t range_start_slope = 0;
  std::uint32_t first_ordinal_slope = 0;
  std::uint8_t range_start_nbits = 0;
  std::uint8_t first_ordinal_nbits = 0;
  std::uint16_t block_len = 0;  // blocks in the group minus 1
  std::uint64_t range_shift = 0;
  std::uint64_t ordinal_shift = 0;

  unsigned num_bits() const { return unsigned{range_start_nbits} + first_ordinal_nbits; }

  void serialize(std::vector<std::uint8_t>* out) const;
  // Parses a stored meta. A width outside 1 .. 56 or a group of more than
  // 128 blocks is damage: an I/O error of kind invalid data.
  static BlockAddrBlockMetadata deserialize(std::span<const std::uint8_t, BLOCK_META_NUM_BYTES> bytes);

  // Block k of the group, or none past its blocks or its bits.
  std::optional<BlockAddr> deserialize_block_addr(std::span<const std::uint8_t> bits, std::size_t k) const;
  // The last block of the group whose first ordinal is at most `ordinal`.
  std::size_t bisect_for_ord(std::span<const std::uint8_t> bits, std::uint64_t ordinal) const;
};

class BlockAddrStoreWriter {
 public:
  // Collects one block; blocks must come in order, each starting where the
  // previous one ended.
  void write_block_meta(const BlockAddr& addr);
  void flush_block();
  // Writes L, the group metas and the address bits.
  void serialize(std::vector<std::uint8_t>* out);

 private:
  std::vector<std::uint8_t> buffer_block_metas_;
  std::vector<std::uint8_t> buffer_addrs_;
  std::vector<BlockAddr> block_addrs_;  // the group being collected, at most 128
};

// Reads the store in place, sharing its bytes.
class BlockAddrStore {
 public:
  // Throws an I/O error of kind invalid data when the bytes are shorter than
  // the length field or than L, or when a group meta is damaged.
  static BlockAddrStore open(common::SharedBytes bytes);

  std::optional<BlockAddr> get(std::uint64_t block) const;
  std::optional<BlockAddrBlockMetadata> get_block_meta(std::size_t group) const;
  std::size_t num_groups() const { return block_meta_bytes_.len() / BLOCK_META_NUM_BYTES; }
  // The last block whose first ordinal is at most `ordinal`.
  std::uint64_t locate_with_ord(std::uint64_t ordinal) const;

 private:
  common::SharedBytes block_meta_bytes_;
  common::SharedBytes addr_bytes_;
};

}  // namespace scrivel::sstable
