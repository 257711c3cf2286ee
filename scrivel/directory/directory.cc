/*
 * Supplies what directories share wherever their files are stored: lock definitions, name checks,
 * slices over file handles, and locking by file creation. Taking a lock creates its file through
 * open_write, so an existing file means the lock is taken; the returned holder owns a directory
 * copy and deletes the file when destroyed. Waiting is polling, bounded by the retry policy.
 */
#include "scrivel/directory/directory.h"

#include <chrono>
#include <thread>

#include "scrivel/common/debug_text.h"

namespace scrivel::directory {
namespace {

// Deletes the lock file on release, ignoring any failure: the file may be
// gone already.
class DirectoryLockGuard final : public LockHolder {
 public:
  DirectoryLockGuard(std::unique_ptr<Directory> directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  ~DirectoryLockGuard() override {
    // An exception leaving a destructor would terminate the program.
    try {
      directory_->delete_file(path_);
    } catch (...) {
    }
  }

 private:
  const std::unique_ptr<Directory> directory_;
  const std::string path_;
};

}  // namespace

const Lock& INDEX_WRITER_LOCK() {
  static const Lock LOCK{".scrivel-writer.lock", false};
  return LOCK;
}

const Lock& META_LOCK() {
  static const Lock LOCK{".scrivel-meta.lock", true};
  return LOCK;
}

FileSlice Directory::open_read(const std::string& path) const {
  return FileSlice(get_file_handle(path));
}

DirectoryLock Directory::acquire_lock(const Lock& lock) const {
  return acquire_lock_by_file(lock, RetryPolicy::for_lock(lock));
}

DirectoryLock Directory::acquire_lock_by_file(const Lock& lock, RetryPolicy policy) const {
  // The copy allows the non-const open_write in this const method and then moves into the guard,
  // so the lock does not depend on this object's lifetime.
  std::unique_ptr<Directory> copy = box_clone();
  for (;;) {
    try {
      WritePtr writer = copy->open_write(lock.filepath);
      try {
        writer->flush();
      } catch (const common::IoError& e) {
        throw LockError::io_error(e);
      }
      return DirectoryLock(std::make_unique<DirectoryLockGuard>(std::move(copy), lock.filepath));
    } catch (const OpenWriteError& e) {
      if (e.kind() == OpenWriteError::Kind::IoError) throw LockError::io_error(*e.io());
      // A policy of 100 retries makes up to 101 attempts. It was passed by value, so counting down
      // affects this call alone.
      if (policy.num_retries == 0) throw LockError::lock_busy();
      --policy.num_retries;
      std::this_thread::sleep_for(std::chrono::milliseconds(policy.wait_in_ms));
    }
  }
}

// The dot names are refused just as exact matches, so ".scrivel-meta.lock" passes.
bool is_bare_name(std::string_view path) {
  return !path.empty() && path != "." && path != ".." && path.find('/') == std::string_view::npos &&
         path.find('\0') == std::string_view::npos;
}

common::IoError invalid_name_error(const std::string& path) {
  return common::IoError(common::IoErrorKind::InvalidInput,
                         "invalid file name: " + common::debug_quoted(path));
}

}  // namespace scrivel::directory
