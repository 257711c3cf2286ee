/*
 * Narrows views of a shared file handle and forwards reads to it after shifting slice-relative
 * offsets by the start of the view. Slicing only computes a new range and shares the handle; bytes
 * are requested only by the read methods. Since a slice is itself a handle, slices can be nested.
 */
#include "scrivel/common/file_slice.h"

#include "scrivel/common/panic.h"

namespace scrivel::common {

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : data_(std::move(handle)) {
  // Uses data_ because the parameter has already been moved from.
  range_ = {0, data_->len()};
}

FileSlice FileSlice::new_with_num_bytes(std::shared_ptr<const FileHandle> handle, std::uint64_t num_bytes) {
  return FileSlice(std::move(handle), ByteRange{0, num_bytes});
}

FileSlice FileSlice::empty() { return from_bytes(SharedBytes()); }

FileSlice FileSlice::from_vec(std::vector<std::uint8_t> bytes) { return from_bytes(SharedBytes::from_vec(std::move(bytes))); }

FileSlice FileSlice::from_bytes(SharedBytes bytes) { return FileSlice(std::make_shared<const SharedBytes>(std::move(bytes))); }

FileSlice FileSlice::slice(std::uint64_t from, std::uint64_t to) const {
  // Offsets from file contents may be anything: compare without overflowing.
  if (from > range_.end - range_.start || range_.start > range_.end) panic("assertion failed: start <= orig_range.end");
  // On a slice covering 100..200, slice(10, 30) covers 110..130. A start equal to the length
  // passes and gives an empty slice, while an end of 101 panics.
  const std::uint64_t start = range_.start + from;
  if (to < from) panic("assertion failed: end >= start");
  if (to > range_.end - range_.start) panic("assertion failed: end <= orig_range.end");
  return FileSlice(data_, ByteRange{start, range_.start + to});
}

std::pair<FileSlice, FileSlice> FileSlice::split(std::uint64_t left_len) const {
  return {slice_to(left_len), slice_from(left_len)};
}

SharedBytes FileSlice::read_bytes() const { return data_->read_bytes(range_); }

SharedBytes FileSlice::read_bytes_slice(ByteRange range) const {
  // Checked against the slice, not the handle: a read ending past the slice panics even where the
  // handle has more bytes.
  if (range.end > len()) {
    panic("end of requested range exceeds the fileslice length (" + std::to_string(range.end) + " > " +
          std::to_string(len()) + ")");
  }
  return data_->read_bytes(ByteRange{range_.start + range.start, range_.start + range.end});
}

std::future<SharedBytes> FileSlice::read_bytes_async() const { return data_->read_bytes_async(range_); }

std::future<SharedBytes> FileSlice::read_bytes_slice_async(ByteRange range) const {
  // Raised by the call itself, before any future exists.
  if (range.end > len()) panic("`to` exceeds the fileslice length");
  return data_->read_bytes_async(ByteRange{range_.start + range.start, range_.start + range.end});
}

std::string FileSlice::debug() const {
  return "FileSlice(" + data_->debug() + ", " + std::to_string(range_.start) + ".." + std::to_string(range_.end) + ")";
}

}  // namespace scrivel::common
