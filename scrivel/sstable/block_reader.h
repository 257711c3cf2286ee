// Sequential reader of SSTable blocks. Each block is
//   u32 block length L | flag byte | L - 1 content bytes (values, then keys)
// and a length of 0 (the end marker) or 1 ends the sequence. The current
// block's content is a view of the bytes read, never a copy: blocks are
// stored uncompressed and the bytes are immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace scrivel::sstable {

class BlockReader {
 public:
  // `bytes` start at a block length field and must outlive the reader.
  explicit BlockReader(std::span<const std::uint8_t> bytes) : reader_(bytes) {}

  // Loads the next block: true when one was loaded, false at the end marker or
  // at the end of the bytes. Throws an I/O error of kind unexpected end of
  // file when a length or content is cut short, and of kind unsupported for a
  // zstd-compressed block.
  bool read_block();

  // The unread rest of the current block's content.
  std::span<const std::uint8_t> buffer() const { return buffer_.subspan(offset_); }
  // The whole content of the current block; offsets index into it.
  std::span<const std::uint8_t> content() const { return buffer_; }
  // Moves the read position by n <= buffer().size() bytes.
  void advance(std::size_t n) { offset_ += n; }
  std::size_t offset() const { return offset_; }
  // Reads one LEB128 value at the read position and moves past it; a value
  // cut off by the end of the block is an I/O error of kind invalid data.
  std::uint64_t deserialize_u64();

 private:
  std::span<const std::uint8_t> buffer_;  // content of the current block
  std::span<const std::uint8_t> reader_;  // bytes not read yet
  std::size_t offset_ = 0;                // read position inside buffer_
};

}  // namespace scrivel::sstable
