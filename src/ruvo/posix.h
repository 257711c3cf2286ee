// The thin layer of POSIX file calls the storage engine uses.
//
// Every call retries while interrupted (EINTR) and throws RuvoError with the
// system's text and the file's path on failure. Handles close themselves.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ruvonex::ruvo::posix {

// An open file descriptor, owned.
class File {
 public:
  File() = default;
  // flags as for open(2); O_CLOEXEC is always added.
  static File open(const std::string& path, int flags, mode_t mode = 0666);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The name the file has after a rename, for error messages.
  void set_path(std::string path) { path_ = std::move(path); }

  // Reads exactly out.size() bytes at offset; UnexpectedEof when the file ends first.
  void read_exact_at(std::span<std::uint8_t> out, std::uint64_t offset) const;
  // Reads up to out.size() bytes at offset; returns the count (less only at end of file).
  std::size_t read_at(std::span<std::uint8_t> out, std::uint64_t offset) const;
  void write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const;
  std::uint64_t size() const;
  void set_size(std::uint64_t length) const;
  // Grows the file to at least length bytes with its blocks allocated, so
  // that writing them through a mapping cannot fault on a full disk (the
  // shortage is reported here instead).
  void reserve(std::uint64_t length) const;
  void sync() const;       // fsync: data and metadata
  void sync_data() const;  // fdatasync
  // Exclusive, non-blocking whole-file advisory lock, held until the open file
  // description is closed. Fails with WouldBlock "Database is locked by
  // another process" whatever the system reported.
  void lock_exclusive() const;
  void close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// A shared memory map of a whole file, owned.
class Mapping {
 public:
  Mapping() = default;
  // Maps the first length bytes of file (length > 0), read-write and shared.
  static Mapping map_shared(const File& file, std::uint64_t length);
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  bool is_mapped() const { return data_ != nullptr; }
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // msync(MS_SYNC) of the pages covering [offset, offset + length).
  void flush_range(std::size_t offset, std::size_t length) const;
  void flush() const { flush_range(0, size_); }
  void unmap();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::string path_;
};

void rename(const std::string& from, const std::string& to);
// Gives the file at from the second name to; fails with AlreadyExists, and
// changes nothing, when to exists.
void link(const std::string& from, const std::string& to);
// Removes a file; a missing one is no error.
void remove_file(const std::string& path);
// Creates a directory and its missing parents.
void create_directories(const std::string& path);
bool exists(const std::string& path);
// fsync of the directory holding path; failures are ignored, since the
// rename it follows has already happened.
void sync_parent_directory(const std::string& path);
// The whole content of a file.
std::vector<std::uint8_t> read_file(const std::string& path);

struct ModificationTime {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  auto operator<=>(const ModificationTime&) const = default;
};
// Nothing when the file's status cannot be read.
std::optional<ModificationTime> modification_time(const std::string& path);

// Replaces path with bytes atomically: writes "<path>.tmp", syncs it,
// renames it over path and syncs the parent directory. On a failed rename
// the temporary file is removed.
void replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace ruvonex::ruvo::posix
