// SharedBytes: reference-counted, immutable bytes with cheap sub-ranges, and
// FileHandle, the interface of a shared, read-only byte source.
//
// The memory stays alive while any SharedBytes made from it exists: an owned
// vector, a static byte string, or any owner object (a memory map) given to
// from_owner. Nothing is ever written through them; they are shared between
// threads freely (the reference count is atomic).
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"

namespace scrivel::common {

// A byte range [start, end) inside a handle or slice.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class SharedBytes;

class HasLen {
 public:
  virtual ~HasLen() = default;
  virtual std::uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

// A readable, shareable byte source; implementations are immutable and safe
// to share between threads.
class FileHandle : public HasLen {
 public:
  virtual std::string debug() const = 0;
  // The bytes of `range`; a range outside the handle stops the operation.
  virtual SharedBytes read_bytes(ByteRange range) const = 0;
  // The same; the engine's handles complete it at once.
  virtual std::future<SharedBytes> read_bytes_async(ByteRange range) const;
};

class SharedBytes final : public FileHandle {
 public:
  SharedBytes() = default;
  // Takes the vector without copying it.
  static SharedBytes from_vec(std::vector<std::uint8_t> bytes);
  // Bytes that live for the whole program (string literals, tables).
  static SharedBytes from_static(Bytes bytes);
  // `bytes` stays valid while `owner` lives (e.g. a memory map).
  static SharedBytes from_owner(std::shared_ptr<const void> owner, Bytes bytes);

  std::uint64_t len() const override { return len_; }
  Bytes as_slice() const { return Bytes(data_, len_); }
  const std::uint8_t* data() const { return data_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Sub-ranges share the memory; a range outside the buffer stops the
  // operation (Panic).
  SharedBytes slice(std::uint64_t from, std::uint64_t to) const;
  SharedBytes slice_from(std::uint64_t from) const { return slice(from, len_); }
  // (first `at` bytes, the rest)
  std::pair<SharedBytes, SharedBytes> split(std::uint64_t at) const;
  // (all but the last `n` bytes, the last `n` bytes)
  std::pair<SharedBytes, SharedBytes> rsplit(std::uint64_t n) const;
  // Drops the first `n` bytes.
  void advance(std::uint64_t n);

  // Reads from the front and advances; too few bytes left throws
  // IoError(UnexpectedEof).
  std::uint8_t read_u8();
  std::uint32_t read_u32();
  SharedBytes read_bytes_front(std::uint64_t n);
  // Byte-reader use: copies up to dst.size() bytes from the front.
  std::size_t read(std::span<std::uint8_t> dst);

  std::string debug() const override;
  SharedBytes read_bytes(ByteRange range) const override { return slice(range.start, range.end); }

 private:
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}

  std::shared_ptr<const void> owner_;  // keeps the memory alive; null for static bytes
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace scrivel::common
