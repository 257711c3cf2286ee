// The block index of version-2 SSTables, only read: itself a sequence of
// SSTable blocks whose keys are the blocks' last keys (or shorter keys between
// them and the next block) and whose values are block addresses. The values
// part of each of its blocks: LEB128 count c, LEB128 start of the first range,
// then per value the LEB128 length of its range and the LEB128 difference of
// its first ordinal from the previous value's (from 0 in each block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/sstable/block_addr_store.h"

namespace scrivel::sstable {

struct BlockMeta {
  std::vector<std::uint8_t> last_key_or_greater;
  BlockAddr block_addr;
};

class IndexValueReader {
 public:
  std::size_t load(std::span<const std::uint8_t> block);
  const BlockAddr* value(std::size_t index) const { return index < vals_.size() ? &vals_[index] : nullptr; }

 private:
  std::vector<BlockAddr> vals_;
};

struct IndexSSTable {
  using Value = BlockAddr;
  using ValueReader = IndexValueReader;
};

namespace sstable_index_v2 {

class SSTableIndex {
 public:
  // Reads every entry; damaged data is an I/O error of kind invalid data,
  // "SSTable corruption".
  static SSTableIndex load(std::span<const std::uint8_t> index_bytes);

  std::optional<BlockAddr> get_block(std::uint64_t block) const;
  std::optional<std::uint64_t> locate_with_key(std::span<const std::uint8_t> key) const;
  std::uint64_t locate_with_ord(std::uint64_t ordinal) const;

  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

}  // namespace sstable_index_v2
}  // namespace scrivel::sstable
