/*
 * Decodes a version-2 block index into one vector of block entries and answers lookups in it by
 * binary search. SSTableIndex::load runs a DeltaReader over the index bytes, with IndexValueReader
 * decoding the block addresses, and rebuilds each full key. Both searches need the entries sorted,
 * by key and by first ordinal; they stay in the order read.
 */
#include "scrivel/sstable/sstable_index_v2.h"

#include <algorithm>

#include "scrivel/common/io_error.h"
#include "scrivel/sstable/delta.h"
#include "scrivel/sstable/vint.h"

namespace scrivel::sstable {

std::size_t IndexValueReader::load(std::span<const std::uint8_t> block) {
  vals_.clear();
  std::size_t pos = 0;
  const std::uint64_t count = vint::read_complete(block, &pos);
  // Each value takes at least two bytes: a larger count is damage.
  if (count > (block.size() - pos) / 2) {
    throw common::IoError(common::IoErrorKind::InvalidData, "SSTable block claims more values than it holds");
  }
  vals_.reserve(count);
  std::uint64_t start = vint::read_complete(block, &pos);
  std::uint64_t ordinal = 0;
  // Ranges are contiguous, so only the first start is stored. With start 100 and the pairs (50, 0)
  // and (30, 7), the results are 100..150 at ordinal 0 and 150..180 at ordinal 7.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t len = vint::read_complete(block, &pos);
    ordinal += vint::read_complete(block, &pos);
    vals_.push_back(BlockAddr{ordinal, ByteRange{start, start + len}});
    start += len;
  }
  return pos;
}

namespace sstable_index_v2 {

SSTableIndex SSTableIndex::load(std::span<const std::uint8_t> index_bytes) {
  SSTableIndex index;
  try {
    DeltaReader<IndexValueReader> reader(index_bytes);
    std::vector<std::uint8_t> key;
    while (reader.advance()) {
      // `key` still holds the previous entry's key: "abc" cut to a shared prefix of 2, plus suffix
      // "d", gives "abd".
      key.resize(reader.common_prefix_len());
      const auto suffix = reader.suffix();
      key.insert(key.end(), suffix.begin(), suffix.end());
      index.blocks_.push_back(BlockMeta{key, reader.value()});
    }
  } catch (const common::IoError&) {
    throw common::IoError(common::IoErrorKind::InvalidData, "SSTable corruption");
  }
  return index;
}

std::optional<BlockAddr> SSTableIndex::get_block(std::uint64_t block) const {
  if (block >= blocks_.size()) return std::nullopt;
  return blocks_[block].block_addr;
}

std::optional<std::uint64_t> SSTableIndex::locate_with_key(std::span<const std::uint8_t> key) const {
  // Finds the first block whose bound is not below the key. The block may still lack the key; past
  // the last bound there is no candidate.
  const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), key, [](const BlockMeta& meta, auto k) {
    return std::lexicographical_compare(meta.last_key_or_greater.begin(), meta.last_key_or_greater.end(), k.begin(),
                                        k.end());
  });
  if (it == blocks_.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it - blocks_.begin());
}

std::uint64_t SSTableIndex::locate_with_ord(std::uint64_t ordinal) const {
  // The block before the first one starting after the ordinal: with first ordinals 0 and 7,
  // ordinal 6 gives block 0 and 7 gives block 1. An ordinal past the end gives the last block.
  const auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ordinal, [](std::uint64_t o, const BlockMeta& meta) {
    return o < meta.block_addr.first_ordinal;
  });
  return it == blocks_.begin() ? 0 : static_cast<std::uint64_t>(it - blocks_.begin() - 1);
}

}  // namespace sstable_index_v2
}  // namespace scrivel::sstable
