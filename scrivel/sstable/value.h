// Values of an SSTable and their per-block encodings. An SSTable kind fixes
// the value type with its writer and reader:
//   RangeSSTable  a byte range; a block's ranges are contiguous and stored as
//                 LEB128 n + 1, the first boundary, then n deltas
//   VoidSSTable   no value; the values part of a block is empty
// The block-address values of the old version-2 block index are in
// sstable_index_v2.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/common/shared_bytes.h"

namespace scrivel::sstable {

// Bytes start .. end (end excluded).
using ByteRange = common::ByteRange;

// The values of the block being written: write() each key's value, then
// serialize_block() and clear() when the block is flushed.
class RangeValueWriter {
 public:
  // The range must start where the block's previous range ended; anything else
  // is a caller bug and stops the writer.
  void write(const ByteRange& range);
  void serialize_block(std::vector<std::uint8_t>* out) const;
  void clear() { vals_.clear(); }

 private:
  std::vector<std::uint64_t> vals_;  // boundaries b(0) .. b(n)
};

// Decodes the values part at the start of a block once, when the block is
// loaded; value(i) then costs nothing.
class RangeValueReader {
 public:
  // Returns the number of bytes the values part used. Throws an I/O error of
  // kind invalid data when the part is cut short or claims more values than
  // its bytes can hold.
  std::size_t load(std::span<const std::uint8_t> block);
  // The value of the index-th key of the block, or nullptr past the last one.
  const ByteRange* value(std::size_t index) const {
    return index < vals_.size() ? &vals_[index] : nullptr;
  }

 private:
  std::vector<ByteRange> vals_;
};

// Steps over the values part of a block without decoding it, for scans that
// read keys only; value(i) tells only whether the key has a value.
class RangeValueSkipper {
 public:
  // Same errors as RangeValueReader::load.
  std::size_t load(std::span<const std::uint8_t> block);
  const ByteRange* value(std::size_t index) const { return index < count_ ? &none_ : nullptr; }

 private:
  std::uint64_t count_ = 0;  // values in the block
  ByteRange none_;
};

struct VoidValue {
  friend bool operator==(VoidValue, VoidValue) = default;
};

class VoidValueWriter {
 public:
  void write(VoidValue) {}
  void serialize_block(std::vector<std::uint8_t>*) const {}
  void clear() {}
};

class VoidValueReader {
 public:
  std::size_t load(std::span<const std::uint8_t>) { return 0; }
  const VoidValue* value(std::size_t) const { return &value_; }

 private:
  VoidValue value_;
};

// An SSTable kind: its value, the writer and reader of a block's values, and
// the reader that only steps over them (for key scans).
struct RangeSSTable {
  using Value = ByteRange;
  using ValueWriter = RangeValueWriter;
  using ValueReader = RangeValueReader;
  using ValueSkipper = RangeValueSkipper;
};

struct VoidSSTable {
  using Value = VoidValue;
  using ValueWriter = VoidValueWriter;
  using ValueReader = VoidValueReader;
  using ValueSkipper = VoidValueReader;
};

}  // namespace scrivel::sstable
