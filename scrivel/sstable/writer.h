// Writes a whole SSTable in one pass:
//
//   blocks | u32 0 (end marker) | block index | u64 index FST length |
//   u64 index offset | u64 number of keys | u32 version 3
//
// Keys must come in strictly increasing byte order. A block is flushed as soon
// as its key entries exceed 4000 bytes; the key that crossed the threshold is
// the block's last. A writer dropped without finish() leaves an incomplete
// table in its sink.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/common/panic.h"
#include "scrivel/sstable/delta.h"
#include "scrivel/sstable/sstable_index.h"
#include "src/base/endian.h"

namespace scrivel::sstable {

inline constexpr std::uint32_t SSTABLE_VERSION = 3;

// "Keys should be increasing. (<previous> > <key>)", each key shown as quoted
// text, invalid UTF-8 replaced.
std::string keys_not_increasing_message(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key);

template <typename Kind, typename Sink>
class Writer {
 public:
  using Value = typename Kind::Value;

  // `Sink` is a byte vector, a common::ByteSink, or a pointer to one (which
  // must outlive the writer).
  explicit Writer(Sink sink) : delta_writer_(std::move(sink)) { previous_key_.reserve(50); }

  // Errors of the sink come back from here when a block is flushed; a key out
  // of order is a caller's bug and panics (common::Panic).
  void insert(std::span<const std::uint8_t> key, const Value& value) {
    insert_key(key);
    insert_value(value);
    flush_block_if_required();
  }

  void insert_key(std::span<const std::uint8_t> key) {
    if (first_ordinal_of_the_block_ == num_terms_) {
      index_builder_.shorten_last_block_key_given_next_key(key);
    }
    const std::size_t keep = static_cast<std::size_t>(
        std::mismatch(previous_key_.begin(), previous_key_.end(), key.begin(), key.end()).first -
        previous_key_.begin());
    const std::size_t add = key.size() - keep;
    if (first_ordinal_of_the_block_ != num_terms_) {
      const bool greater = keep == previous_key_.size() ? add > 0 : keep < key.size() && previous_key_[keep] < key[keep];
      if (!greater) common::panic(keys_not_increasing_message(previous_key_, key));
    }
    previous_key_.assign(key.begin(), key.end());
    delta_writer_.encode_keep_add(keep, add);
    delta_writer_.write_suffix(key.subspan(keep));
  }

  void insert_value(const Value& value) {
    delta_writer_.write_value(value);
    ++num_terms_;
  }

  // Writes the last block, the end marker, the block index and the footer, and
  // hands the sink back.
  Sink finish() && {
    record_block(delta_writer_.flush_block());
    auto& out = delta_writer_.output();
    std::vector<std::uint8_t> tail;
    ruvonex::base::append_le(&tail, std::uint32_t{0});
    const std::uint64_t index_offset = out.written_bytes() + tail.size();
    const std::uint64_t fst_length = index_builder_.serialize(&tail);
    ruvonex::base::append_le(&tail, fst_length);
    ruvonex::base::append_le(&tail, index_offset);
    ruvonex::base::append_le(&tail, num_terms_);
    ruvonex::base::append_le(&tail, SSTABLE_VERSION);
    out.write_all(tail);
    return std::move(delta_writer_).finish();
  }

 private:
  void flush_block_if_required() { record_block(delta_writer_.flush_block_if_required()); }

  void record_block(const std::optional<ByteRange>& range) {
    if (!range) return;
    index_builder_.add_block(previous_key_, *range, first_ordinal_of_the_block_);
    first_ordinal_of_the_block_ = num_terms_;
    previous_key_.clear();
  }

  std::vector<std::uint8_t> previous_key_;  // previous key of the current block; empty at a block's start
  SSTableIndexBuilder index_builder_;
  DeltaWriter<typename Kind::ValueWriter, Sink> delta_writer_;
  std::uint64_t num_terms_ = 0;                  // keys inserted
  std::uint64_t first_ordinal_of_the_block_ = 0;  // ordinal of the current block's first key
};

}  // namespace scrivel::sstable
