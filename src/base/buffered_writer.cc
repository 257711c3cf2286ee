/*
 * Collects small writes in a buffer and sends them to the file at a running offset that moves only
 * after a successful write.
 */
#include "src/base/buffered_writer.h"

#include <algorithm>

namespace ruvonex::base {

BufferedWriter::BufferedWriter(const File* file, std::size_t buffer_size, std::uint64_t offset)
    : file_(file), capacity_(buffer_size), flushed_(offset) {
  buffer_.reserve(capacity_);
}

void BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  // With capacity 8 and 5 bytes held, 3 more still fit, while 4 more flush the 5 first.
  if (buffer_.size() + bytes.size() > capacity_) {
    flush();
    if (bytes.size() >= capacity_) {
      file_->write_all_at(bytes, flushed_);
      flushed_ += bytes.size();
      return;
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void BufferedWriter::write_zeros(std::size_t n) {
  static constexpr std::uint8_t ZEROS[64] = {};
  while (n > 0) {
    const std::size_t step = std::min(n, sizeof ZEROS);
    write(ZEROS, step);
    n -= step;
  }
}

void BufferedWriter::flush() {
  file_->write_all_at(buffer_, flushed_);
  flushed_ += buffer_.size();
  buffer_.clear();
}

}  // namespace ruvonex::base
