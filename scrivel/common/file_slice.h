// FileSlice: a byte range inside a shared FileHandle. Readers cut a file into
// its parts by slicing, which never copies or reads; reading yields
// SharedBytes. Copies share the handle.
//
// Ranges are relative to the slice. A range outside it is the caller's error
// and stops the operation (Panic). A caller that takes an offset or length
// from file contents checks it against len() first and reports corruption.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/common/shared_bytes.h"

namespace scrivel::common {

class FileSlice final : public FileHandle {
 public:
  // The whole handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  // Bytes 0 .. num_bytes of the handle.
  static FileSlice new_with_num_bytes(std::shared_ptr<const FileHandle> handle, std::uint64_t num_bytes);
  static FileSlice empty();
  // Owned bytes (not copied) or static bytes, covered whole.
  static FileSlice from_vec(std::vector<std::uint8_t> bytes);
  static FileSlice from_bytes(SharedBytes bytes);

  std::uint64_t len() const override { return range_.end > range_.start ? range_.end - range_.start : 0; }
  std::uint64_t num_bytes() const { return len(); }
  ByteRange range() const { return range_; }

  FileSlice slice(std::uint64_t from, std::uint64_t to) const;
  FileSlice slice_to(std::uint64_t to) const { return slice(0, to); }
  FileSlice slice_from(std::uint64_t from) const { return slice(from, len()); }
  // The last n bytes.
  FileSlice slice_from_end(std::uint64_t n) const { return slice_from(len() - n); }
  // (bytes 0 .. left_len, bytes left_len .. len)
  std::pair<FileSlice, FileSlice> split(std::uint64_t left_len) const;
  // The last right_len bytes go right.
  std::pair<FileSlice, FileSlice> split_from_end(std::uint64_t right_len) const { return split(len() - right_len); }

  // The whole slice.
  SharedBytes read_bytes() const;
  // A sub-range; its end must be within len().
  SharedBytes read_bytes_slice(ByteRange range) const;
  std::future<SharedBytes> read_bytes_async() const;
  std::future<SharedBytes> read_bytes_slice_async(ByteRange range) const;

  // FileSlice({handle debug}, start..end)
  std::string debug() const override;
  SharedBytes read_bytes(ByteRange range) const override { return read_bytes_slice(range); }
  std::future<SharedBytes> read_bytes_async(ByteRange range) const override { return read_bytes_slice_async(range); }

 private:
  FileSlice(std::shared_ptr<const FileHandle> handle, ByteRange range) : data_(std::move(handle)), range_(range) {}

  std::shared_ptr<const FileHandle> data_;
  ByteRange range_;  // inside data_, start <= end
};

}  // namespace scrivel::common
