// RamDirectory: every file in memory, for the text index of an in-memory
// database. A file being written collects its bytes privately and becomes
// visible as a whole at each flush of its writer (and at terminate);
// atomic_write of "meta.json" calls the watch callbacks on their own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scrivel/directory/directory.h"

namespace scrivel::directory {

class RamDirectory final : public Directory {
 public:
  // An empty directory. lock_wait_in_ms is the pause between attempts to
  // take a blocking lock (100 by default; tests shorten it).
  static RamDirectory create(std::uint64_t lock_wait_in_ms = 100);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override { return "RamDirectory"; }
  std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const override;
  FileSlice open_read(const std::string& path) const override;
  void delete_file(const std::string& path) override;
  bool exists(const std::string& path) const override;
  WritePtr open_write(const std::string& path) override;
  std::vector<std::uint8_t> atomic_read(const std::string& path) const override;
  void atomic_write(const std::string& path, common::Bytes data) override;
  void sync_directory() const override {}
  DirectoryLock acquire_lock(const Lock& lock) const override;
  WatchHandle watch(WatchCallback callback) override;

  struct Inner;

 private:
  explicit RamDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace scrivel::directory
