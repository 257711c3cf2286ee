/*
 * Gathers small writes in memory and hands them to the owned writer in larger pieces. Bytes that
 * would overfill the buffer first push out what is pending; they are then stored, or passed
 * straight on when they are at least a buffer long. A null inner_ marks a writer that was
 * terminated or given away, and its public calls panic.
 */
#include "scrivel/common/writer.h"

#include "scrivel/common/panic.h"

namespace scrivel::common {

TerminatingBufWriter::TerminatingBufWriter(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {
  buffer_.reserve(BUFFER_SIZE);
}

std::size_t TerminatingBufWriter::write(Bytes bytes) {
  if (!inner_) panic("write to a terminated writer");
  // Pending bytes leave first, which keeps the output in call order. With 8000 buffered, a write
  // of 300 sends the 8000 and then holds the 300.
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) flush_buffer();
  // May return less than bytes.size(), since the inner writer decides how much it accepts.
  if (bytes.size() >= BUFFER_SIZE) return inner_->write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

void TerminatingBufWriter::write_all(Bytes bytes) {
  if (!inner_) panic("write to a terminated writer");
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) flush_buffer();
  if (bytes.size() >= BUFFER_SIZE) {
    inner_->write_all(bytes);
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
}

void TerminatingBufWriter::flush_buffer() {
  if (buffer_.empty()) return;
  inner_->write_all(buffer_);
  // Not reached when write_all throws, so the bytes stay buffered.
  buffer_.clear();
}

void TerminatingBufWriter::flush() {
  if (!inner_) panic("write to a terminated writer");
  flush_buffer();
  inner_->flush();
}

void TerminatingBufWriter::terminate_ref(AntiCallToken token) {
  if (!inner_) panic("write to a terminated writer");
  // Both members are emptied before any output, so if a step below throws, this object already
  // counts as terminated and inner is still destroyed on the way out.
  const std::unique_ptr<TerminatingWrite> inner = std::move(inner_);
  const std::vector<std::uint8_t> pending = std::move(buffer_);
  buffer_.clear();
  inner->write_all(pending);
  inner->flush();
  inner->terminate_ref(token);
}

std::unique_ptr<TerminatingWrite> TerminatingBufWriter::into_inner() && {
  // Pending bytes would be left behind and arrive nowhere, so a caller has to flush first.
  if (!inner_ || !buffer_.empty()) panic("into_inner of a writer with buffered bytes or none inside");
  return std::move(inner_);
}

}  // namespace scrivel::common
