#include "scrivel/directory/mmap_directory.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "scrivel/common/debug_text.h"
#include "src/base/atomic_replace.h"
#include "src/base/file.h"
#include "src/base/mapping.h"

namespace scrivel::directory {

using ruvonex::base::File;
using ruvonex::base::ReadOnlyMapping;

struct MmapDirectory::Inner {
  Inner(std::string root, MmapOptions options)
      : root_path(std::move(root)), watcher(root_path + "/meta.json", options.watch_interval) {}

  const std::string root_path;
  mutable std::mutex cache_mutex;
  mutable CacheCounters counters;  // guarded by cache_mutex
  mutable std::map<std::string, std::weak_ptr<const ReadOnlyMapping>>
      cache;  // guarded by cache_mutex
  FileWatcher watcher;
  // Files terminated since the last sync_directory, their writeback under
  // way; each is data-synced by the next sync_directory, before the folder.
  mutable std::mutex unsynced_mutex;
  mutable std::vector<File> unsynced;  // guarded by unsynced_mutex
  // One sync_directory at a time: one that returns has synced every file
  // terminated before it began, also those a concurrent one took over.
  mutable std::mutex sync_mutex;
  // The first failed data sync of a terminated file. Its pages may be lost
  // while the kernel reports them clean, so every later sync_directory
  // fails with it: no commit can name that file as durable. Guarded by
  // sync_mutex.
  mutable std::optional<common::IoError> sync_failure;
};

namespace {

common::IoError io_error_of(const ruvonex::base::IoError& e) {
  return common::IoError::from_base(e);
}

bool is_not_found(const ruvonex::base::IoError& e) {
  return e.problem() == ruvonex::base::IoProblem::System && e.code() == ENOENT;
}

// Terminated files whose data sync waits for the next sync_directory, at
// most; a segment writes six, a commit's deletes one file per segment.
constexpr std::size_t MAX_UNSYNCED_FILES = 64;

// The writer's sink: unbuffered writes. Terminate starts the file's
// writeback and leaves its data sync to the next sync_directory: a segment
// writes several files, and syncing each at its terminate would wait for
// one journal commit per file, where data written back together before the
// first sync mostly shares one.
class SafeFileWriter final : public common::TerminatingWrite {
 public:
  SafeFileWriter(File file, std::shared_ptr<MmapDirectory::Inner> directory)
      : file_(std::move(file)), directory_(std::move(directory)) {}

  std::size_t write(common::Bytes bytes) override {
    try {
      file_.write_all_at(bytes, offset_);
    } catch (const ruvonex::base::IoError& e) {
      throw io_error_of(e);
    }
    offset_ += bytes.size();
    return bytes.size();
  }
  void flush() override {}
  void terminate_ref(common::AntiCallToken) override {
    file_.start_writeback();
    {
      std::lock_guard lock(directory_->unsynced_mutex);
      if (directory_->unsynced.size() < MAX_UNSYNCED_FILES) {
        directory_->unsynced.push_back(std::move(file_));
        return;
      }
    }
    // Many segments written between two commits (a large load) would hold
    // one descriptor per file until the commit: past the bound, a file is
    // synced at its terminate as before.
    try {
      file_.sync_data();
    } catch (const ruvonex::base::IoError& e) {
      throw io_error_of(e);
    }
  }

 private:
  File file_;
  const std::shared_ptr<MmapDirectory::Inner> directory_;
  std::uint64_t offset_ = 0;  // bytes written so far
};

// Keeps the flock held until released; the lock file stays in the folder.
class ReleaseLockFile final : public LockHolder {
 public:
  explicit ReleaseLockFile(File file) : file_(std::move(file)) {}

 private:
  File file_;
};

}  // namespace

MmapDirectory MmapDirectory::open(const std::string& path, MmapOptions options) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) throw OpenDirectoryError::does_not_exist(path);
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) throw OpenDirectoryError::io_error(common::IoError::from_errno(ec.value()), path);
  if (!std::filesystem::is_directory(canonical, ec))
    throw OpenDirectoryError::not_a_directory(path);
  return MmapDirectory(std::make_shared<Inner>(canonical.string(), options));
}

const std::string& MmapDirectory::root_path() const { return inner_->root_path; }

CacheCounters MmapDirectory::cache_counters() const {
  std::lock_guard lock(inner_->cache_mutex);
  return inner_->counters;
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug() const {
  return "MmapDirectory(" + common::debug_quoted(inner_->root_path) + ")";
}

std::string MmapDirectory::resolve_path(const std::string& path) const {
  return inner_->root_path + "/" + path;
}

std::shared_ptr<const FileHandle> MmapDirectory::get_file_handle(const std::string& path) const {
  if (!is_bare_name(path)) throw OpenReadError::io_error(invalid_name_error(path), path);
  const std::string full = resolve_path(path);
  std::lock_guard lock(inner_->cache_mutex);
  std::shared_ptr<const ReadOnlyMapping> mapping;
  if (const auto it = inner_->cache.find(full); it != inner_->cache.end())
    mapping = it->second.lock();
  if (mapping) {
    ++inner_->counters.hit;
  } else {
    inner_->cache.erase(full);
    ++inner_->counters.miss;
    ReadOnlyMapping mapped;
    try {
      mapped = ReadOnlyMapping::map_file(full);
    } catch (const ruvonex::base::IoError& e) {
      if (is_not_found(e)) throw OpenReadError::file_does_not_exist(full);
      throw OpenReadError::io_error(io_error_of(e), full);
    }
    // An empty file has no mapping and no cache entry.
    if (mapped.size() == 0) return std::make_shared<const common::SharedBytes>();
    mapping = std::make_shared<const ReadOnlyMapping>(std::move(mapped));
    inner_->cache.insert_or_assign(full, mapping);
  }
  const common::Bytes bytes(reinterpret_cast<const std::uint8_t*>(mapping->data()),
                            mapping->size());
  return std::make_shared<const common::SharedBytes>(
      common::SharedBytes::from_owner(mapping, bytes));
}

void MmapDirectory::delete_file(const std::string& path) {
  if (!is_bare_name(path)) throw DeleteError::io_error(invalid_name_error(path), path);
  std::error_code ec;
  const bool removed = std::filesystem::remove(resolve_path(path), ec);
  if (ec) throw DeleteError::io_error(common::IoError::from_errno(ec.value()), path);
  if (!removed) throw DeleteError::file_does_not_exist(path);
}

bool MmapDirectory::exists(const std::string& path) const {
  if (!is_bare_name(path)) throw OpenReadError::io_error(invalid_name_error(path), path);
  std::error_code ec;
  const bool found = std::filesystem::exists(resolve_path(path), ec);
  if (ec) throw OpenReadError::io_error(common::IoError::from_errno(ec.value()), path);
  return found;
}

WritePtr MmapDirectory::open_write(const std::string& path) {
  if (!is_bare_name(path)) throw OpenWriteError::io_error(invalid_name_error(path), path);
  File file;
  try {
    file = File::open(resolve_path(path), O_WRONLY | O_CREAT | O_EXCL, 0666);
  } catch (const ruvonex::base::IoError& e) {
    if (e.problem() == ruvonex::base::IoProblem::System && e.code() == EEXIST) {
      throw OpenWriteError::file_already_exists(path);
    }
    throw OpenWriteError::io_error(io_error_of(e), path);
  }
  return std::make_unique<common::TerminatingBufWriter>(std::make_unique<SafeFileWriter>(std::move(file), inner_));
}

std::vector<std::uint8_t> MmapDirectory::atomic_read(const std::string& path) const {
  if (!is_bare_name(path)) throw OpenReadError::io_error(invalid_name_error(path), path);
  try {
    return ruvonex::base::read_file(resolve_path(path));
  } catch (const ruvonex::base::IoError& e) {
    if (is_not_found(e)) throw OpenReadError::file_does_not_exist(path);
    throw OpenReadError::io_error(io_error_of(e), path);
  }
}

void MmapDirectory::atomic_write(const std::string& path, common::Bytes data) {
  if (!is_bare_name(path)) throw invalid_name_error(path);
  ruvonex::base::ReplaceOptions options;
  options.temp_name = ruvonex::base::ReplaceOptions::TempName::Random;
  options.sync_metadata = false;
  // The rename becomes durable at the next folder sync. A writer whose
  // replaced file must survive a power loss when this returns syncs the
  // folder itself (the commit does, after "meta.json"); the managed list,
  // rewritten for every new segment, needs no sync of its own.
  options.sync_folder = false;
  try {
    ruvonex::base::replace_file(resolve_path(path), data, options);
  } catch (const ruvonex::base::IoError& e) {
    throw io_error_of(e);
  }
}

void MmapDirectory::sync_directory() const {
  std::lock_guard sync_lock(inner_->sync_mutex);
  if (inner_->sync_failure) throw *inner_->sync_failure;
  std::vector<File> files;
  {
    std::lock_guard lock(inner_->unsynced_mutex);
    files.swap(inner_->unsynced);
  }
  try {
    for (const File& file : files) file.sync_data();
  } catch (const ruvonex::base::IoError& e) {
    inner_->sync_failure = io_error_of(e);
    throw *inner_->sync_failure;
  }
  try {
    File::open(inner_->root_path, O_RDONLY).sync_data();
  } catch (const ruvonex::base::IoError& e) {
    throw io_error_of(e);
  }
}

DirectoryLock MmapDirectory::acquire_lock(const Lock& lock) const {
  if (!is_bare_name(lock.filepath)) throw LockError::io_error(invalid_name_error(lock.filepath));
  File file;
  try {
    file = File::open(resolve_path(lock.filepath), O_WRONLY | O_CREAT, 0666);
    if (lock.is_blocking) {
      file.lock_exclusive();
    } else if (!file.try_lock_exclusive()) {
      throw LockError::lock_busy();
    }
  } catch (const ruvonex::base::IoError& e) {
    throw LockError::io_error(io_error_of(e));
  }
  return DirectoryLock(std::make_unique<ReleaseLockFile>(std::move(file)));
}

WatchHandle MmapDirectory::watch(WatchCallback callback) {
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace scrivel::directory
