// Test support for the text engine's tests: byte vectors from text, the
// whole content of a file slice, and ForwardingDirectory, the base of the
// directories that tests put around a real one to watch or fail its calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/directory/directory.h"

namespace scrivel::directory::testing {

using ByteVec = std::vector<std::uint8_t>;

inline ByteVec bytes_of(std::string_view text) { return ByteVec(text.begin(), text.end()); }

inline ByteVec read_all(const common::FileSlice& slice) {
  const auto bytes = slice.read_bytes();
  return ByteVec(bytes.data(), bytes.data() + bytes.len());
}

// A directory that hands every call to an inner one. A test derives from it,
// overrides the calls it counts or makes fail, and defines box_clone (a clone
// wraps inner().box_clone(), which shares the inner directory's files).
class ForwardingDirectory : public Directory {
 public:
  explicit ForwardingDirectory(std::unique_ptr<Directory> inner) : inner_(std::move(inner)) {}

  std::string debug() const override { return inner_->debug(); }
  std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const override {
    return inner_->get_file_handle(path);
  }
  FileSlice open_read(const std::string& path) const override { return inner_->open_read(path); }
  void delete_file(const std::string& path) override { inner_->delete_file(path); }
  bool exists(const std::string& path) const override { return inner_->exists(path); }
  WritePtr open_write(const std::string& path) override { return inner_->open_write(path); }
  std::vector<std::uint8_t> atomic_read(const std::string& path) const override {
    return inner_->atomic_read(path);
  }
  void atomic_write(const std::string& path, common::Bytes data) override { inner_->atomic_write(path, data); }
  void sync_directory() const override { inner_->sync_directory(); }
  DirectoryLock acquire_lock(const Lock& lock) const override { return inner_->acquire_lock(lock); }
  WatchHandle watch(WatchCallback callback) override { return inner_->watch(std::move(callback)); }

 protected:
  Directory& inner() const { return *inner_; }

 private:
  std::unique_ptr<Directory> inner_;
};

}  // namespace scrivel::directory::testing
