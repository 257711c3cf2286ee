// ManagedDirectory: the directory every index holds. It wraps another
// directory and
//  - records every file the engine creates in a set persisted as
//    ".managed.json" (a compact JSON array of names and a line feed), so that
//    files no longer part of the index can be garbage collected;
//  - appends the file footer to every file written through open_write;
//  - strips and checks the footer of every file read, so callers see bodies.
// Names beginning with '.' (lock files, ".managed.json") are never managed.
// Only bare names are ever managed: a ".managed.json" naming anything else
// is corrupt, so garbage collection cannot delete outside the index.
//
// Format: docs/text_index_format.md
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "scrivel/directory/directory.h"
#include "scrivel/directory/footer.h"

namespace scrivel::directory {

inline constexpr const char* MANAGED_FILEPATH = ".managed.json";

struct GarbageCollectionResult {
  std::vector<std::string> deleted_files;           // removed from the managed set
  std::vector<std::string> failed_to_delete_files;  // still managed, tried again next time
};

class ManagedDirectory final : public Directory {
 public:
  // Reads ".managed.json" (none: an empty set, nothing written). Throws
  // ScrivelError: DataCorruption for an unreadable or invalid set,
  // OpenReadError or IncompatibleIndex for a failed read.
  static ManagedDirectory wrap(std::unique_ptr<Directory> directory);

  // Adds a managed name to the set and persists it; the first managed name
  // also syncs the folder (it created ".managed.json"). Throws common::IoError.
  void register_file_as_managed(const std::string& path);
  // The same for several names with one write of the set (none when every
  // managed name is already there): a writer that is about to create a
  // group of files pays for one durable update, not one per file. A name
  // that is not bare throws before anything is added.
  void register_files_as_managed(const std::vector<std::string>& paths);
  // Deletes every managed file not in get_living_files(), which runs while
  // META_LOCK is held. Throws ScrivelError (LockFailure, IoError).
  GarbageCollectionResult garbage_collect(
      const std::function<std::unordered_set<std::string>()>& get_living_files);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const override;
  // The body without its footer. Throws OpenReadError (IoError for a bad
  // footer, IncompatibleIndex for an index format outside 4 to 7).
  FileSlice open_read(const std::string& path) const override;
  // open_read, and the body's CRC-32 must equal the footer's. Reads the
  // whole file. Throws OpenReadError as open_read does, and IoError
  // (InvalidData) naming the file for a body that does not match.
  void verify_file(const std::string& path) const;
  void delete_file(const std::string& path) override;
  bool exists(const std::string& path) const override;
  WritePtr open_write(const std::string& path) override;
  std::vector<std::uint8_t> atomic_read(const std::string& path) const override;
  void atomic_write(const std::string& path, common::Bytes data) override;
  void sync_directory() const override;
  DirectoryLock acquire_lock(const Lock& lock) const override;
  WatchHandle watch(WatchCallback callback) override;

  struct MetaInformation;

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta)
      : directory_(std::move(directory)), meta_informations_(std::move(meta)) {}
  void save_managed_paths_locked();
  // The file's footer, checked for its format, and its body.
  std::pair<Footer, FileSlice> read_with_footer(const std::string& path) const;

  std::unique_ptr<Directory> directory_;                // the wrapped directory
  std::shared_ptr<MetaInformation> meta_informations_;  // shared by copies
};

}  // namespace scrivel::directory
