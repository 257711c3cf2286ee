// Files and folders through POSIX calls.
//
// Every call retries while interrupted (EINTR). A failure throws IoError
// naming the operation and the path, unless a function says it reports the
// failure in its result instead. Handles close themselves and are move-only.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/io_error.h"

namespace ruvonex::base {

// An open file descriptor, owned.
// The device and inode a path names: what tells a file or folder from one
// made later under the same name.
struct PathIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const PathIdentity&) const = default;
};
// The identity of what path names now; none when it names nothing.
std::optional<PathIdentity> path_identity(const std::string& path) noexcept;

class File {
 public:
  File() = default;
  // Opens path with flags as for open(2) (O_CLOEXEC is always added); mode
  // applies when the file is created, before the process's mask.
  static File open(const std::string& path, int flags, mode_t mode = 0666);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes without syncing

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path errors name: the one it was opened by, or the last set_path.
  const std::string& path() const { return path_; }
  // The name the file has after a rename.
  void set_path(std::string path) { path_ = std::move(path); }
  // Opens the file anew through path(), with flags as for open: a second
  // open file description of the same file, sharing nothing with this one
  // (what keeps the new one alive, a mapping say, keeps neither this
  // handle's description nor its lock). Fails (ESTALE) when path() names
  // another file by now.
  File reopen(int flags) const;
  // Whether path() still names this file (the same device and inode).
  bool is_at_path() const;

  // Reads up to out.size() bytes at offset; returns the count, which is less
  // only at the end of the file.
  std::size_t read_at(std::span<std::uint8_t> out, std::uint64_t offset) const;
  // Reads exactly out.size() bytes at offset; UnexpectedEof when the file ends first.
  void read_exact_at(std::span<std::uint8_t> out, std::uint64_t offset) const;
  // Writes all of bytes at offset.
  void write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
  std::uint64_t size() const;
  // Cuts or extends (with zeros) the file to length bytes.
  void set_size(std::uint64_t length) const;
  // Grows the file to at least length bytes with its blocks allocated, so
  // that writing them through a mapping cannot fault on a full disk (the
  // shortage is reported here instead).
  void reserve(std::uint64_t length) const;
  void sync() const;       // fsync: data and metadata
  void sync_data() const;  // fdatasync: data, and metadata only as needed to read it back
  // Starts writing the file's dirty pages back without waiting for them: a
  // hint that lets later syncs of several files share the disk's work. Its
  // failures are left to the sync that follows.
  void start_writeback() const noexcept;
  // Takes an exclusive, non-blocking whole-file advisory lock (flock), held
  // until the open file description is closed: by the last of the
  // descriptors and mappings that share it, which for a dying process may
  // be a moment after its exit is reported. False when it is held
  // elsewhere or cannot be taken.
  bool try_lock_exclusive() const;
  // The same lock, waiting while another open file description holds it.
  void lock_exclusive() const;
  void close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The folder holding path: "." for a bare name, "/" for a name at the root.
std::string parent_folder(const std::string& path);

void rename(const std::string& from, const std::string& to);  // errors name `to`
// Gives the file at from the second name to; fails (EEXIST), and changes
// nothing, when to exists.
void link(const std::string& from, const std::string& to);
// Removes a file; a missing one is no error.
void remove_file(const std::string& path);
// Removes a file and reports nothing: false when it could not be removed
// (or did not exist). For clean-up whose failure changes nothing.
bool try_remove_file(const std::string& path) noexcept;
// Removes a file or a folder with everything in it, as far as it can;
// false when something could not be removed. A missing path is no error.
bool try_remove_tree(const std::string& path) noexcept;
bool exists(const std::string& path) noexcept;
// fsync of a folder's entries; false on any failure. Callers ignore it when
// the rename it follows has already happened.
bool sync_folder(const std::string& folder) noexcept;
// Names (not paths) of a folder's entries, without "." and "..", in the
// system's order.
std::vector<std::string> list_folder(const std::string& folder);
// The whole content of a file; InvalidInput "larger than N bytes" when it
// holds more than max_size bytes.
std::vector<std::uint8_t> read_file(const std::string& path, std::size_t max_size = SIZE_MAX);

struct ModificationTime {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  auto operator<=>(const ModificationTime&) const = default;
};
// Nothing when the file's status cannot be read.
std::optional<ModificationTime> modification_time(const std::string& path);

}  // namespace ruvonex::base
