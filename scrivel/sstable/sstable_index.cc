/*
 * Builds, stores and queries the index that leads from a key or an ordinal to a block. The builder
 * collects blocks in table order, shortens each key once the next block's first key is known, and
 * writes the FST followed by the address store. Loading splits the bytes at the FST length that
 * serialize returned. Lookups go first to a block number, then to its address, and SSTableIndex
 * passes them to whichever index form the table has.
 */
#include "scrivel/sstable/sstable_index.h"

#include <algorithm>

#include "scrivel/common/io_error.h"
#include "scrivel/common/panic.h"
#include "scrivel/fst/builder.h"
#include "src/base/endian.h"

namespace scrivel::sstable {

common::IoError fst_error_to_io_error(const fst::Error& error) {
  return common::IoError(common::IoErrorKind::Other, error.what());
}

// Raises the first byte after the mismatch that can grow and cuts the rest: "abcxyz" before "abd"
// differs at 'c', so 'x' becomes 'y' and the result is "abcy". The differing byte itself is left
// alone, since "a1" raised to "a2" would no longer be below a right key "a2". Panics unless left
// is smaller.
std::vector<std::uint8_t> find_shorter_str_in_between(std::span<const std::uint8_t> left,
                                                      std::span<const std::uint8_t> right) {
  if (!std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end())) {
    common::panic("assertion failed: &left[..] < right");
  }
  std::vector<std::uint8_t> result(left.begin(), left.end());
  const std::size_t common =
      static_cast<std::size_t>(std::mismatch(left.begin(), left.end(), right.begin(), right.end()).first - left.begin());
  // left is a prefix of right, so there is no differing byte to build on.
  if (common == left.size()) return result;
  // left[common] < right[common]; any byte after it that can grow gives a key
  // between the two.
  for (std::size_t p = common + 1; p < left.size(); ++p) {
    // Raising 0xFF would wrap to 0 and give a key below left.
    if (left[p] != 0xFF) {
      result[p] += 1;
      result.resize(p + 1);
      return result;
    }
  }
  return result;
}

// Blocks must be added in table order, because the position in blocks_ becomes the block number.
void SSTableIndexBuilder::add_block(std::span<const std::uint8_t> last_key, const ByteRange& byte_range,
                                    std::uint64_t first_ordinal) {
  blocks_.push_back(BlockMeta{std::vector<std::uint8_t>(last_key.begin(), last_key.end()),
                              BlockAddr{first_ordinal, byte_range}});
}

// Call it before adding the next block, as it changes the latest entry. The final block keeps its
// full key.
void SSTableIndexBuilder::shorten_last_block_key_given_next_key(std::span<const std::uint8_t> next_key) {
  if (blocks_.empty()) return;
  auto& last = blocks_.back().last_key_or_greater;
  last = find_shorter_str_in_between(last, next_key);
}

std::uint64_t SSTableIndexBuilder::serialize(std::vector<std::uint8_t>* out) const {
  if (blocks_.size() < 2) return 0;
  std::vector<std::uint8_t> fst_bytes;
  try {
    fst::MapBuilder builder = fst::MapBuilder::memory();
    // The FST value i is also the position in the address store, so both loops must keep the same
    // order.
    for (std::size_t i = 0; i < blocks_.size(); ++i) builder.insert(blocks_[i].last_key_or_greater, i);
    fst_bytes = builder.into_inner();
  } catch (const fst::Error& error) {
    throw fst_error_to_io_error(error);
  }
  out->insert(out->end(), fst_bytes.begin(), fst_bytes.end());
  BlockAddrStoreWriter store_writer;
  for (const BlockMeta& block : blocks_) store_writer.write_block_meta(block.block_addr);
  store_writer.serialize(out);
  return fst_bytes.size();
}

SSTableIndexV3 SSTableIndexV3::load(const common::SharedBytes& index_bytes, std::uint64_t fst_length) {
  // Checked before slicing, so that a length beyond the data becomes an I/O error.
  if (fst_length > index_bytes.len()) {
    throw common::IoError(common::IoErrorKind::InvalidData, "block index FST longer than the index");
  }
  SSTableIndexV3 index;
  try {
    index.fst_index_ = std::make_shared<const fst::Map>(index_bytes.slice(0, fst_length));
  } catch (const fst::Error& error) {
    throw fst_error_to_io_error(error);
  }
  index.block_addr_store_ = BlockAddrStore::open(index_bytes.slice_from(fst_length));
  return index;
}

// Takes the first block key not below `key`: with block keys "b" and "d", "c" gives block 1 and
// "e" gives none.
std::optional<std::uint64_t> SSTableIndexV3::locate_with_key(std::span<const std::uint8_t> key) const {
  try {
    auto stream = fst_index_->range().ge(key).into_stream();
    const auto first = stream.next();
    if (!first) return std::nullopt;
    return first->value;
  } catch (const fst::Error& error) {
    throw common::IoError(common::IoErrorKind::InvalidData, error.what());
  }
}

std::optional<BlockAddr> SSTableIndex::get_block(std::uint64_t block) const {
  return std::visit([&](const auto& index) { return index.get_block(block); }, form_);
}

std::optional<std::uint64_t> SSTableIndex::locate_with_key(std::span<const std::uint8_t> key) const {
  return std::visit([&](const auto& index) { return index.locate_with_key(key); }, form_);
}

std::optional<BlockAddr> SSTableIndex::get_block_with_key(std::span<const std::uint8_t> key) const {
  const auto block = locate_with_key(key);
  if (!block) return std::nullopt;
  return get_block(*block);
}

std::uint64_t SSTableIndex::locate_with_ord(std::uint64_t ordinal) const {
  return std::visit([&](const auto& index) { return index.locate_with_ord(ordinal); }, form_);
}

}  // namespace scrivel::sstable
