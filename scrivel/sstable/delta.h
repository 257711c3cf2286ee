// The block writer and the sequential key reader of an SSTable.
//
// Key entry: a header giving `keep` (bytes shared with the previous key of the
// block) and `add` (suffix bytes that follow), then the suffix. The header is
// one byte keep | add << 4 when both are below 16, else 0x01, LEB128 keep,
// LEB128 add. The short form is never 0x01: a key that keeps one byte of its
// predecessor adds at least one. The first key of a block keeps nothing, so
// every block decodes by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/common/io_error.h"
#include "scrivel/common/shared_bytes.h"
#include "scrivel/common/writer.h"
#include "scrivel/sstable/block_reader.h"
#include "scrivel/sstable/value.h"
#include "scrivel/sstable/vint.h"
#include "src/base/endian.h"

namespace scrivel::sstable {

// Appends a key header to `out`.
inline void encode_keep_add(std::size_t keep, std::size_t add, std::vector<std::uint8_t>* out) {
  if (keep < 16 && add < 16) {
    out->push_back(static_cast<std::uint8_t>(keep | (add << 4)));
  } else {
    out->push_back(1);
    vint::serialize_into_vec(keep, out);
    vint::serialize_into_vec(add, out);
  }
}

template <typename ValueWriter, typename Sink>
class DeltaWriter {
 public:
  static constexpr std::size_t FLUSH_THRESHOLD = 4000;  // bytes of key entries

  // `Sink` is a byte vector, a common::ByteSink, or a pointer to one.
  explicit DeltaWriter(Sink sink) : write_(std::move(sink)) { block_.reserve(8000); }

  void encode_keep_add(std::size_t keep, std::size_t add) { sstable::encode_keep_add(keep, add, &block_); }
  void write_suffix(std::span<const std::uint8_t> suffix) {
    block_.insert(block_.end(), suffix.begin(), suffix.end());
  }
  template <typename Value>
  void write_value(const Value& value) {
    value_writer_.write(value);
  }

  // Flushes the block when its key entries exceed the threshold; returns the
  // byte range of the block written, if any.
  std::optional<ByteRange> flush_block_if_required() {
    if (block_.size() > FLUSH_THRESHOLD) return flush_block();
    return std::nullopt;
  }

  // Writes the current block (nothing when it holds no key) and returns its
  // byte range, from its length field to its last key byte.
  std::optional<ByteRange> flush_block() {
    if (block_.empty()) return std::nullopt;
    const std::uint64_t start = write_.written_bytes();
    stateless_buffer_.clear();
    value_writer_.serialize_block(&stateless_buffer_);
    const std::uint32_t block_len = static_cast<std::uint32_t>(block_.size() + stateless_buffer_.size() + 1);
    std::uint8_t head[5];
    ruvonex::base::store_le(head, block_len);
    head[4] = 0;  // stored uncompressed
    write_.write_all(head);
    write_.write_all(stateless_buffer_);
    write_.write_all(block_);
    block_.clear();
    value_writer_.clear();
    return ByteRange{start, start + 4 + block_len};
  }

  // The output, for the table writer to append what follows the blocks; its
  // count gives every offset in the table.
  common::CountingWriter<Sink>& output() { return write_; }
  Sink finish() && {
    write_.flush();
    return std::move(write_).finish();
  }

 private:
  std::vector<std::uint8_t> block_;             // key entries of the current block
  common::CountingWriter<Sink> write_;
  ValueWriter value_writer_;
  std::vector<std::uint8_t> stateless_buffer_;  // values part of the block being flushed
};

// Reads the keys and values of consecutive blocks, forward only. Users rebuild
// each key: the first common_prefix_len() bytes of the previous key, then
// suffix().
template <typename ValueReader>
class DeltaReader {
 public:
  // `bytes` start at a block and must outlive the reader.
  explicit DeltaReader(std::span<const std::uint8_t> bytes) : block_reader_(bytes) {}
  // Reads bytes that the reader keeps alive.
  explicit DeltaReader(common::SharedBytes bytes) : bytes_(std::move(bytes)), block_reader_(bytes_.as_slice()) {}

  // True when a next key is available. Damaged blocks are I/O errors: those of
  // BlockReader::read_block, and of kind invalid data for a key that runs past
  // its block, keeps more bytes than its predecessor has, or has no value.
  bool advance() {
    if (block_reader_.buffer().empty()) {
      if (!block_reader_.read_block()) return false;
      const std::size_t used = value_reader_.load(block_reader_.buffer());
      block_reader_.advance(used);
      idx_ = 0;
      key_len_ = 0;
    } else {
      ++idx_;
    }
    if (block_reader_.buffer().empty()) return false;
    std::uint64_t keep;
    std::uint64_t add;
    const std::uint8_t b = block_reader_.buffer()[0];
    block_reader_.advance(1);
    if (b == 1) {
      keep = block_reader_.deserialize_u64();
      add = block_reader_.deserialize_u64();
    } else {
      keep = b & 0x0F;
      add = b >> 4;
    }
    if (keep > key_len_) throw common::IoError(common::IoErrorKind::InvalidData, "SSTable key keeps more bytes than the previous key has");
    if (add > block_reader_.buffer().size()) throw common::IoError(common::IoErrorKind::InvalidData, "SSTable key runs past the end of its block");
    if (value_reader_.value(idx_) == nullptr) throw common::IoError(common::IoErrorKind::InvalidData, "SSTable key has no value in its block");
    common_prefix_len_ = keep;
    suffix_start_ = block_reader_.offset();
    suffix_end_ = suffix_start_ + add;
    key_len_ = keep + add;
    block_reader_.advance(add);
    return true;
  }

  std::size_t common_prefix_len() const { return common_prefix_len_; }
  std::span<const std::uint8_t> suffix() const {
    return block_reader_.content().subspan(suffix_start_, suffix_end_ - suffix_start_);
  }
  const auto& value() const { return *value_reader_.value(idx_); }

 private:
  common::SharedBytes bytes_;  // owner of the bytes, when the reader was given one
  ValueReader value_reader_;
  BlockReader block_reader_;
  std::size_t idx_ = 0;                // index of the current key within its block
  std::size_t common_prefix_len_ = 0;  // the current key's keep
  std::size_t suffix_start_ = 0;       // the current key's suffix in the block content
  std::size_t suffix_end_ = 0;
  std::uint64_t key_len_ = 0;          // length of the current key; 0 before a block's first
};

}  // namespace scrivel::sstable
