// MmapDirectory: a folder on disk. Reads map whole files read-only and share
// one mapping per file among all readers (the mapping lives while any handle
// on it does; the cache holds it weakly). New files are written behind an
// 8,192-byte buffer; terminate starts their writeback, and the next
// sync_directory syncs their data before it syncs the folder, so a file is
// durable once a sync_directory that began after its terminate returned
// (a failed data sync fails that and every later sync_directory). Past 64
// files waiting, a file is synced at its terminate.
// atomic_write goes through a synced temporary file and a rename, which a
// later sync_directory makes durable. Locks are flock locks: two opens of one lock file conflict, in
// one process or two. watch() polls "meta.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "scrivel/directory/directory.h"
#include "scrivel/directory/file_watcher.h"

namespace scrivel::directory {

struct MmapOptions {
  // How often the watcher polls "meta.json".
  std::chrono::milliseconds watch_interval = DEFAULT_WATCH_INTERVAL;
};

struct CacheCounters {
  std::size_t hit = 0;   // lookups that found a live mapping
  std::size_t miss = 0;  // lookups that mapped the file
};

class MmapDirectory final : public Directory {
 public:
  // Throws OpenDirectoryError (DoesNotExist, NotADirectory, IoError), each
  // with the path as given.
  static MmapDirectory open(const std::string& path, MmapOptions options = {});

  // The canonical absolute path of the folder.
  const std::string& root_path() const;
  CacheCounters cache_counters() const;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  // Errors name the full path.
  std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const override;
  void delete_file(const std::string& path) override;
  bool exists(const std::string& path) const override;
  WritePtr open_write(const std::string& path) override;
  std::vector<std::uint8_t> atomic_read(const std::string& path) const override;
  void atomic_write(const std::string& path, common::Bytes data) override;
  void sync_directory() const override;
  DirectoryLock acquire_lock(const Lock& lock) const override;
  WatchHandle watch(WatchCallback callback) override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::string resolve_path(const std::string& path) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace scrivel::directory
