// Memory mappings of files, owned and move-only; the destructor unmaps.
//
// A SharedMapping is a read-write window onto a file's first bytes that
// writes through to the file. A ReadOnlyMapping is a whole file, or an
// anonymous copy of some bytes, that can only be read. Failures throw IoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/base/file.h"

namespace ruvonex::base {

class SharedMapping {
 public:
  SharedMapping() = default;
  // Maps the first length bytes of file (0 < length), read-write and shared.
  // The file must be open for reading and writing and hold length bytes.
  static SharedMapping map(const File& file, std::uint64_t length);
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  ~SharedMapping();

  bool is_mapped() const { return data_ != nullptr; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // msync(MS_SYNC) of the pages covering [offset, offset + length), clipped
  // to the mapping.
  void flush_range(std::size_t offset, std::size_t length) const;
  void flush() const { flush_range(0, size_); }
  void unmap();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::string path_;  // for errors
};

class ReadOnlyMapping {
 public:
  ReadOnlyMapping() = default;
  // The whole file at path, shared and read-only; an empty mapping (data()
  // null) for an empty file. The file may be closed or renamed afterwards.
  static ReadOnlyMapping map_file(const std::string& path);
  // The first length bytes of an open file (0 < length <= its size), shared
  // and read-only. The mapping stays valid after the file is closed,
  // renamed over or grown; reading past a shrunken end faults.
  static ReadOnlyMapping map(const File& file, std::uint64_t length);
  // A page-aligned private copy of bytes, for data whose place in a file is
  // not aligned for in-place reads; empty for empty bytes.
  static ReadOnlyMapping copy_of(std::span<const std::byte> bytes);
  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class Advice { Random, Sequential, WillNeed, HugePages };
// madvise over the pages covering bytes (which lie in a mapping); false on failure.
bool advise(std::span<const std::byte> bytes, Advice advice) noexcept;
// mlock of bytes; false on failure.
bool lock_in_memory(std::span<const std::byte> bytes) noexcept;

}  // namespace ruvonex::base
