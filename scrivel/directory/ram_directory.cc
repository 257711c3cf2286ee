/*
 * Keeps files as entries of one map from name to FileSlice, held in an Inner that clones and open
 * writers share. Lookups copy a slice out under a shared lock and read it after the lock is gone;
 * changes take the lock exclusively and replace whole entries. A new file starts as an empty
 * entry, and its writer swaps in fuller content at each flush.
 */
#include "scrivel/directory/ram_directory.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace scrivel::directory {

// Writers hold this by shared_ptr too, so one that outlives its directory object still has a map
// to publish into. The code here also uses watch_router only with mutex held exclusively.
struct RamDirectory::Inner {
  explicit Inner(std::uint64_t lock_wait) : lock_wait_in_ms(lock_wait) {}

  const std::uint64_t lock_wait_in_ms;
  mutable std::shared_mutex mutex;
  std::map<std::string, FileSlice> fs;  // guarded by mutex; each slice has its own buffer
  WatchCallbackList watch_router;
};

namespace {

// Throws the read error type, so only the read-side methods use it; the others check the name
// themselves to throw their own type.
void check_name(const std::string& path) {
  if (!is_bare_name(path)) throw OpenReadError::io_error(invalid_name_error(path), path);
}

// Collects a file's bytes and publishes all of them at each flush.
class VecWriter final : public common::TerminatingWrite {
 public:
  VecWriter(std::string path, std::shared_ptr<RamDirectory::Inner> directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  std::size_t write(common::Bytes bytes) override {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  void flush() override {
    // Passed without a move, since data_ must stay complete for later flushes: "ab", flush, "c",
    // flush publishes "ab" and then "abc". The slice is built before locking to keep the exclusive
    // section short.
    FileSlice content = FileSlice::from_vec(data_);
    std::unique_lock lock(directory_->mutex);
    directory_->fs.insert_or_assign(path_, std::move(content));
  }
  void terminate_ref(common::AntiCallToken) override { flush(); }

 private:
  const std::string path_;
  const std::shared_ptr<RamDirectory::Inner> directory_;
  std::vector<std::uint8_t> data_;
};

}  // namespace

RamDirectory RamDirectory::create(std::uint64_t lock_wait_in_ms) {
  return RamDirectory(std::make_shared<Inner>(lock_wait_in_ms));
}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(inner_));
}

FileSlice RamDirectory::open_read(const std::string& path) const {
  check_name(path);
  std::shared_lock lock(inner_->mutex);
  const auto it = inner_->fs.find(path);
  if (it == inner_->fs.end()) throw OpenReadError::file_does_not_exist(path);
  // The copy is made before the lock is released, so a later delete or replacement of the entry
  // can't invalidate the iterator in use.
  return it->second;
}

std::shared_ptr<const FileHandle> RamDirectory::get_file_handle(const std::string& path) const {
  return std::make_shared<const FileSlice>(open_read(path));
}

void RamDirectory::delete_file(const std::string& path) {
  if (!is_bare_name(path)) throw DeleteError::io_error(invalid_name_error(path), path);
  std::unique_lock lock(inner_->mutex);
  if (inner_->fs.erase(path) == 0) throw DeleteError::file_does_not_exist(path);
}

bool RamDirectory::exists(const std::string& path) const {
  check_name(path);
  std::shared_lock lock(inner_->mutex);
  return inner_->fs.contains(path);
}

WritePtr RamDirectory::open_write(const std::string& path) {
  if (!is_bare_name(path)) throw OpenWriteError::io_error(invalid_name_error(path), path);
  {
    // Check and insert share one exclusive lock, so two writers can't both claim a name. From here
    // on the file exists with length 0 until the first flush.
    std::unique_lock lock(inner_->mutex);
    if (inner_->fs.contains(path)) throw OpenWriteError::file_already_exists(path);
    inner_->fs.emplace(path, FileSlice::empty());
  }
  return std::make_unique<common::TerminatingBufWriter>(std::make_unique<VecWriter>(path, inner_));
}

std::vector<std::uint8_t> RamDirectory::atomic_read(const std::string& path) const {
  // The named SharedBytes outlives the temporary slice and holds the bytes while they are copied.
  const common::SharedBytes bytes = open_read(path).read_bytes();
  return std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.len());
}

void RamDirectory::atomic_write(const std::string& path, common::Bytes data) {
  if (!is_bare_name(path)) throw invalid_name_error(path);
  FileSlice content = FileSlice::from_vec(std::vector<std::uint8_t>(data.begin(), data.end()));
  std::unique_lock lock(inner_->mutex);
  // Unlike open_write, this accepts an existing name and replaces its content in one step.
  inner_->fs.insert_or_assign(path, std::move(content));
  // Callbacks run on their own thread and may use this directory.
  if (path == "meta.json") static_cast<void>(inner_->watch_router.broadcast());
}

DirectoryLock RamDirectory::acquire_lock(const Lock& lock) const {
  return acquire_lock_by_file(lock, RetryPolicy::for_lock(lock, inner_->lock_wait_in_ms));
}

WatchHandle RamDirectory::watch(WatchCallback callback) {
  // atomic_write broadcasts under the same mutex, so a subscription falls entirely before or after
  // a given broadcast.
  std::unique_lock lock(inner_->mutex);
  return inner_->watch_router.subscribe(std::move(callback));
}

}  // namespace scrivel::directory
