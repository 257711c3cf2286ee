/*
 * Opens a table from its tail and turns key bounds into block bytes. open_table reads the
 * fixed-size footer, splits blocks from index at the offset found there, and loads the index form
 * that the version selects. file_slice_for_range asks that index for the blocks at both bounds; it
 * works in whole blocks, so callers still have to filter keys at the edges.
 */
#include "scrivel/sstable/dictionary.h"

#include <string>

#include "src/base/endian.h"

namespace scrivel::sstable {

using ruvonex::base::load_le;

namespace {

constexpr std::size_t FOOTER_LEN = 20;  // u64 index offset, u64 number of keys, u32 version

common::IoError corruption() { return common::IoError(common::IoErrorKind::InvalidData, "SSTable corruption"); }

}  // namespace

OpenedTable open_table(const common::FileSlice& slice) {
  // A slice shorter than the footer reads as the footer's fields cut short.
  if (slice.len() < FOOTER_LEN) throw common::unexpected_eof();
  const auto [rest, footer_slice] = slice.split_from_end(FOOTER_LEN);
  const common::SharedBytes footer = footer_slice.read_bytes();
  const std::uint64_t index_offset = load_le<std::uint64_t>(footer.as_slice().data());
  const std::uint64_t num_terms = load_le<std::uint64_t>(footer.as_slice().data() + 8);
  const std::uint32_t version = load_le<std::uint32_t>(footer.as_slice().data() + 16);
  if (version != 2 && version != 3) {
    throw common::IoError(common::IoErrorKind::Other,
                          "Unsupported sstable version, expected one of [2, 3], found " + std::to_string(version));
  }
  // `rest` no longer includes the footer, so an accepted offset cannot point into it.
  if (index_offset > rest.len()) throw corruption();
  const auto [sstable_slice, index_slice] = rest.split(index_offset);
  const common::SharedBytes index_bytes = index_slice.read_bytes();
  const std::span<const std::uint8_t> index_data = index_bytes.as_slice();

  // Any I/O error while loading, whatever its kind or message, leaves here as the one corruption
  // error.
  auto load_index = [&]() -> SSTableIndex {
    try {
      if (version == 2) return SSTableIndex(sstable_index_v2::SSTableIndex::load(index_data));
      if (index_data.size() < 8) throw corruption();
      const std::uint64_t fst_length = load_le<std::uint64_t>(index_data.data() + index_data.size() - 8);
      // A zero length means there is no key index: one block entry, starting at ordinal 0, covers
      // everything before the index.
      if (fst_length == 0) return SSTableIndex(SSTableIndexV3Empty{BlockAddr{0, ByteRange{0, index_offset}}});
      return SSTableIndex(SSTableIndexV3::load(index_bytes.slice(0, index_data.size() - 8), fst_length));
    } catch (const common::IoError&) {
      throw corruption();
    }
  };
  SSTableIndex index = load_index();
  return OpenedTable{sstable_slice, std::move(index), num_terms};
}

common::FileSlice file_slice_for_range(const OpenedTable& table, const KeyBound& lower, const KeyBound& upper) {
  const std::uint64_t len = table.sstable_slice.len();
  std::uint64_t start = 0;
  std::uint64_t end = len;
  if (lower.is_bounded()) {
    const auto block = table.sstable_index.locate_with_key(lower.value);
    // A lower bound beyond the last block matches nothing, whereas an upper bound beyond it leaves
    // `end` at the end of the table.
    if (!block) return common::FileSlice::empty();
    const auto addr = table.sstable_index.get_block(*block);
    if (!addr) throw corruption();
    start = addr->byte_range.start;
  }
  if (upper.is_bounded()) {
    if (const auto block = table.sstable_index.locate_with_key(upper.value)) {
      const auto addr = table.sstable_index.get_block(*block);
      if (!addr) throw corruption();
      end = addr->byte_range.end;
    }
  }
  if (end > len) throw corruption();
  // Bounds in reverse order can put the start block after the end block; that is an empty range,
  // not an error.
  if (start >= end) return common::FileSlice::empty();
  return table.sstable_slice.slice(start, end);
}

std::optional<Key> prefix_upper_bound(std::span<const std::uint8_t> prefix) {
  Key upper(prefix.begin(), prefix.end());
  while (!upper.empty()) {
    // A trailing 0xFF cannot be raised, so it is dropped and the byte before it is tried: {'a',
    // 0xFF} gives {'b'}.
    if (upper.back() != 0xFF) {
      upper.back() += 1;
      return upper;
    }
    upper.pop_back();
  }
  return std::nullopt;
}

}  // namespace scrivel::sstable
