/*
 * Encodes and decodes the byte ranges of a block as a list of shared boundaries. The writer
 * gathers boundaries until the block is serialized; the reader turns them back into ranges, while
 * the skipper only finds where they end. Both load methods return the offset just past the values
 * part.
 */
#include "scrivel/sstable/value.h"

#include <string>

#include "scrivel/common/io_error.h"
#include "scrivel/common/panic.h"
#include "scrivel/sstable/vint.h"

namespace scrivel::sstable {

void RangeValueWriter::write(const ByteRange& range) {
  // The first range adds both its ends, later ones only their end, so n ranges leave n + 1
  // boundaries.
  if (vals_.empty()) {
    vals_.push_back(range.start);
  } else if (vals_.back() != range.start) {
    common::panic("assertion `left == right` failed\n  left: " + std::to_string(vals_.back()) +
                           "\n right: " + std::to_string(range.start));
  }
  vals_.push_back(range.end);
}

void RangeValueWriter::serialize_block(std::vector<std::uint8_t>* out) const {
  vint::serialize_into_vec(vals_.size(), out);
  // A block without ranges is the single count byte 0, with no first boundary.
  if (vals_.empty()) return;
  vint::serialize_into_vec(vals_[0], out);
  // Ranges 0..10 and 10..25 give boundaries 0, 10, 25, written as 3, 0, 10, 15.
  for (std::size_t i = 1; i < vals_.size(); ++i) {
    vint::serialize_into_vec(vals_[i] - vals_[i - 1], out);
  }
}

std::size_t RangeValueReader::load(std::span<const std::uint8_t> block) {
  vals_.clear();
  std::size_t pos = 0;
  const std::uint64_t count = vint::read_complete(block, &pos);
  if (count == 0) return pos;
  // Every boundary takes at least one byte: a larger count is damage, and
  // must not size an allocation.
  if (count > block.size() - pos) throw common::IoError(common::IoErrorKind::InvalidData, "SSTable block claims more values than it holds");
  // One boundary more than ranges; the return on zero above keeps this subtraction from wrapping.
  vals_.reserve(count - 1);
  std::uint64_t boundary = vint::read_complete(block, &pos);
  for (std::uint64_t i = 1; i < count; ++i) {
    const std::uint64_t next = boundary + vint::read_complete(block, &pos);
    vals_.push_back(ByteRange{boundary, next});
    boundary = next;
  }
  return pos;
}

std::size_t RangeValueSkipper::load(std::span<const std::uint8_t> block) {
  std::size_t pos = 0;
  const std::uint64_t count = vint::read_complete(block, &pos);
  count_ = count == 0 ? 0 : count - 1;
  if (count == 0) return pos;
  if (count > block.size() - pos) throw common::IoError(common::IoErrorKind::InvalidData, "SSTable block claims more values than it holds");
  // `count` boundaries: each ends at a byte with its high bit clear.
  std::uint64_t left = count;
  std::size_t run = 0;  // bytes of the boundary being stepped over
  for (; pos < block.size(); ++pos) {
    // Keeps the length limit of vint::read_complete, so an overlong boundary fails here as it does
    // in the decoding reader.
    if (++run > vint::MAX_LEN) break;
    if ((block[pos] & 0x80) == 0) {
      run = 0;
      // `pos` is still on the last boundary's final byte, hence the + 1.
      if (--left == 0) return pos + 1;
    }
  }
  throw common::IoError(common::IoErrorKind::InvalidData, "truncated LEB128 value in SSTable");
}

}  // namespace scrivel::sstable
