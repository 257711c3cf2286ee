// The block index of an SSTable: which block may hold a key, and where each
// block lies with the ordinal of its first key.
//
// Version-3 index data, written after the end marker for tables of two or
// more blocks: an FST from each block's shortened last key to the block
// number, then the block-address store (block_addr_store.h). A table of at
// most one block has no index data. Version-2 tables carry a small SSTable of
// block addresses instead (sstable_index_v2.h), which is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/fst/fst.h"
#include "scrivel/sstable/block_addr_store.h"
#include "scrivel/sstable/sstable_index_v2.h"

namespace scrivel::sstable {

// An FST failure as an I/O error of kind other carrying its text. (The FST
// passes the errors of its byte sink through unchanged.)
common::IoError fst_error_to_io_error(const fst::Error& error);

// A key r with left <= r < right, usually shorter than left: the last key of a
// block, given the first key of the next. left must be smaller than right.
std::vector<std::uint8_t> find_shorter_str_in_between(std::span<const std::uint8_t> left,
                                                      std::span<const std::uint8_t> right);

class SSTableIndexBuilder {
 public:
  void add_block(std::span<const std::uint8_t> last_key, const ByteRange& byte_range, std::uint64_t first_ordinal);
  // Shortens the key of the last block added, if any, now that the next block's
  // first key is known.
  void shorten_last_block_key_given_next_key(std::span<const std::uint8_t> next_key);
  // Appends the index data to `out` and returns the FST's length in bytes;
  // nothing and 0 for fewer than two blocks.
  std::uint64_t serialize(std::vector<std::uint8_t>* out) const;

 private:
  std::vector<BlockMeta> blocks_;
};

// The version-3 index over bytes that outlive it.
class SSTableIndexV3 {
 public:
  // Opens the FST (the first fst_length bytes) and the block-address store
  // (the rest), sharing the bytes. Throws an I/O error when either is damaged.
  static SSTableIndexV3 load(const common::SharedBytes& index_bytes, std::uint64_t fst_length);

  std::optional<BlockAddr> get_block(std::uint64_t block) const { return block_addr_store_.get(block); }
  // Throws an I/O error of kind invalid data when the FST turns out damaged.
  std::optional<std::uint64_t> locate_with_key(std::span<const std::uint8_t> key) const;
  std::uint64_t locate_with_ord(std::uint64_t ordinal) const { return block_addr_store_.locate_with_ord(ordinal); }

 private:
  std::shared_ptr<const fst::Map> fst_index_;
  BlockAddrStore block_addr_store_;
};

// A table of at most one block: every key and ordinal locates block 0.
struct SSTableIndexV3Empty {
  BlockAddr block_addr;  // 0 .. index offset, first ordinal 0

  std::optional<BlockAddr> get_block(std::uint64_t) const { return block_addr; }
  std::optional<std::uint64_t> locate_with_key(std::span<const std::uint8_t>) const { return 0; }
  std::uint64_t locate_with_ord(std::uint64_t) const { return 0; }
};

class SSTableIndex {
 public:
  using Form = std::variant<sstable_index_v2::SSTableIndex, SSTableIndexV3, SSTableIndexV3Empty>;

  explicit SSTableIndex(Form form) : form_(std::move(form)) {}

  std::optional<BlockAddr> get_block(std::uint64_t block) const;
  // The only block that can hold `key`: none when the key is after the last
  // block's key.
  std::optional<std::uint64_t> locate_with_key(std::span<const std::uint8_t> key) const;
  std::optional<BlockAddr> get_block_with_key(std::span<const std::uint8_t> key) const;
  // The last block whose first ordinal is at most `ordinal`.
  std::uint64_t locate_with_ord(std::uint64_t ordinal) const;

 private:
  Form form_;
};

}  // namespace scrivel::sstable
