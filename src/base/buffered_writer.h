// Sequential writing into a File through one buffer.
//
// Bytes go to the file from a starting offset on, in order; writes at least
// as large as the buffer bypass it. Nothing reaches the file before flush()
// or a full buffer, and the destructor drops what is still buffered (a
// writer whose flush was never reached belongs to a failed write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/base/endian.h"
#include "src/base/file.h"

namespace ruvonex::base {

class BufferedWriter {
 public:
  // *file must stay open while the writer is in use.
  explicit BufferedWriter(const File* file, std::size_t buffer_size = 8192,
                          std::uint64_t offset = 0);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // The file offset the next byte goes to.
  std::uint64_t position() const { return flushed_ + buffer_.size(); }
  void write(std::span<const std::uint8_t> bytes);
  void write(std::span<const std::byte> bytes) {
    write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  void write(const void* data, std::size_t n) {
    write({static_cast<const std::uint8_t*>(data), n});
  }
  template <typename T>
  void write_le(T v) {
    std::uint8_t b[sizeof(T)];
    store_le(b, v);
    write(b, sizeof(T));
  }
  void write_zeros(std::size_t n);
  // Writes the buffered bytes to the file (no sync).
  void flush();

 private:
  const File* const file_;
  const std::size_t capacity_;        // buffer size
  std::vector<std::uint8_t> buffer_;  // pending bytes, fewer than capacity_
  std::uint64_t flushed_;             // file offset of buffer_[0]
};

}  // namespace ruvonex::base
