// Directory: the one way the text engine reaches its files. Every engine
// file (segment files, "meta.json", ".managed.json", lock files) is created,
// read, replaced, deleted and locked through it, by a bare file name relative
// to the directory's root.
//
// Every directory object may be used from any number of threads; copies made
// with box_clone share all state (files, caches, managed set, watcher).
//
// File names: only bare names are accepted (not empty, no '/', no NUL, not
// "." or ".."). Every operation refuses any other name with its I/O error
// variant (kind InvalidInput), so no name read from a file or given by a
// caller reaches outside the directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/writer.h"
#include "scrivel/directory/directory_error.h"
#include "scrivel/directory/watch_callback.h"

namespace scrivel::directory {

using common::FileHandle;
using common::FileSlice;
using WritePtr = std::unique_ptr<common::TerminatingBufWriter>;

// A lock definition.
struct Lock {
  std::string filepath;  // the lock file, relative to the root
  bool is_blocking;      // wait for the holder (true) or fail at once (false)
};

// Held by the index writer for its whole life: one writer per index.
const Lock& INDEX_WRITER_LOCK();
// Held by garbage collection while it picks the files to delete, and by a
// reader while it loads the segment list of "meta.json".
const Lock& META_LOCK();

// Whatever keeps a lock held; destroying it releases the lock.
class LockHolder {
 public:
  virtual ~LockHolder() = default;
};

// The proof that a lock is held. Move-only; releasing it releases the lock.
class DirectoryLock {
 public:
  explicit DirectoryLock(std::unique_ptr<LockHolder> holder) : holder_(std::move(holder)) {}

 private:
  std::unique_ptr<LockHolder> holder_;
};

// The waiting rule of a lock taken by creating its file.
struct RetryPolicy {
  std::uint32_t num_retries;  // further attempts allowed
  std::uint64_t wait_in_ms;   // pause before each further attempt

  // 100 retries 100 ms apart for a blocking lock (about 10 s), none otherwise.
  static RetryPolicy for_lock(const Lock& lock, std::uint64_t wait_in_ms = 100) {
    return RetryPolicy{lock.is_blocking ? 100u : 0u, wait_in_ms};
  }
};

class Directory {
 public:
  virtual ~Directory() = default;

  // A new object sharing all state with this one.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  // "MmapDirectory(\"<root>\")", "RamDirectory", or the managed form.
  virtual std::string debug() const = 0;

  // The whole file; the handle keeps the bytes it was opened on even when
  // the file is deleted or replaced. Throws OpenReadError.
  virtual std::shared_ptr<const FileHandle> get_file_handle(const std::string& path) const = 0;
  // The file's content as a slice. Throws OpenReadError.
  virtual FileSlice open_read(const std::string& path) const;
  // Removes the file; slices already read stay readable. Throws DeleteError.
  virtual void delete_file(const std::string& path) = 0;
  // Throws OpenReadError (IoError) when it cannot be determined.
  virtual bool exists(const std::string& path) const = 0;
  // Creates a new, empty file at once and returns its writer; the file is
  // complete only after the writer's terminate(). Throws OpenWriteError,
  // FileAlreadyExists leaving an existing file untouched.
  virtual WritePtr open_write(const std::string& path) = 0;
  // The whole of a small file. Throws OpenReadError.
  virtual std::vector<std::uint8_t> atomic_read(const std::string& path) const = 0;
  // Replaces the whole content; readers see the old or the new bytes, never
  // a mixture. Throws common::IoError.
  virtual void atomic_write(const std::string& path, common::Bytes data) = 0;
  // Makes creations, renames and deletions durable. Throws common::IoError.
  virtual void sync_directory() const = 0;
  // Throws LockError (LockBusy when held elsewhere, or still held after the
  // retries of a blocking lock).
  virtual DirectoryLock acquire_lock(const Lock& lock) const;
  // Registers a callback run on a thread of the directory's own after
  // "meta.json" changed; registered while the handle lives.
  virtual WatchHandle watch(WatchCallback callback) = 0;

 protected:
  // The lock as the existence of its file, created through open_write on a
  // copy of this directory and deleted on release.
  DirectoryLock acquire_lock_by_file(const Lock& lock, RetryPolicy policy) const;
};

// True for a bare file name (see the header comment).
bool is_bare_name(std::string_view path);
// The error of a name that is not bare: InvalidInput "invalid file name: ...".
common::IoError invalid_name_error(const std::string& path);

}  // namespace scrivel::directory
