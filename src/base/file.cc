/*
 * Wraps POSIX calls on files and folders. Failures surface as IoError, mostly built from errno, or
 * as false or nullopt where a function reports in its result. A File owns one descriptor, -1
 * meaning none, and a move resets the source so that the descriptor is not closed twice. Reads and
 * writes pass their offset with each call and leave the descriptor's own file position alone;
 * read_at is the loop beneath read_exact_at and read_file.
 */
#include "src/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>

#include "src/base/io_error.h"

namespace ruvonex::base {
namespace {

// Call must return a signed result that is negative on failure, with the reason in errno.
// posix_fallocate returns its error directly, so reserve has a loop of its own.
template <typename F>
auto retry(F call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// off_t is signed, so a larger length would turn negative in the casts of reserve and set_size.
void check_length(std::uint64_t length, IoOp op, const std::string& path) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw IoError(op, IoProblem::InvalidInput, "file length too large", path);
  }
}

}  // namespace

File File::open(const std::string& path, int flags, mode_t mode) {
  // Setting O_CLOEXEC in the open itself leaves no moment in which a fork and exec on another
  // thread could inherit the descriptor.
  const int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) throw IoError(IoOp::Open, errno, path);
  return File(fd, path);
}

File File::reopen(int flags) const {
  File again = open(path_, flags);
  struct stat held {};
  struct stat opened {};
  // Both sides are asked through their descriptors, so a rename after the open cannot change the
  // answer.
  if (::fstat(fd_, &held) != 0 || ::fstat(again.fd_, &opened) != 0) {
    throw IoError(IoOp::Open, errno, path_);
  }
  // Inode numbers are unique only within one device, so both must match. On a mismatch the new
  // handle closes itself as the exception leaves.
  if (held.st_dev != opened.st_dev || held.st_ino != opened.st_ino) {
    throw IoError(IoOp::Open, ESTALE, path_);
  }
  return again;
}

std::optional<PathIdentity> path_identity(const std::string& path) noexcept {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::nullopt;
  return PathIdentity{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)};
}

// A failed call counts as no, so a deleted name and a closed File both give false.
bool File::is_at_path() const {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close its descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) {
    // Close is not retried: on Linux the descriptor is released even when
    // close reports EINTR.
    ::close(fd_);
    fd_ = -1;
  }
}

std::size_t File::read_at(std::span<std::uint8_t> out, std::uint64_t offset) const {
  std::size_t done = 0;
  // pread may return less than asked before the end, so only a result of 0 ends the file. Asking
  // for 10 bytes of a 7-byte file reads 7, then 0, and returns 7.
  while (done < out.size()) {
    const ssize_t n = retry([&] {
      return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) throw IoError(IoOp::Read, errno, path_);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::read_exact_at(std::span<std::uint8_t> out, std::uint64_t offset) const {
  // When this throws, the bytes that did arrive are already in out.
  if (read_at(out, offset) != out.size()) {
    throw IoError(IoOp::Read, IoProblem::UnexpectedEof, SHORT_READ_TEXT, path_);
  }
}

void File::write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = retry([&] {
      return ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                      static_cast<off_t>(offset + done));
    });
    if (n < 0) throw IoError(IoOp::Write, errno, path_);
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) throw IoError(IoOp::Write, IoProblem::Other, SHORT_WRITE_TEXT, path_);
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw IoError(IoOp::Size, errno, path_);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::reserve(std::uint64_t length) const {
  check_length(length, IoOp::Size, path_);
  int err;
  do {
    // The error is the return value, not errno. A file already longer than length keeps its size.
    err = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
  } while (err == EINTR);
  if (err != 0) throw IoError(IoOp::Size, err, path_);
}

void File::set_size(std::uint64_t length) const {
  check_length(length, IoOp::Size, path_);
  if (retry([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
    throw IoError(IoOp::Size, errno, path_);
  }
}

void File::sync() const {
  if (retry([&] { return ::fsync(fd_); }) != 0) throw IoError(IoOp::Sync, errno, path_);
}

void File::sync_data() const {
  if (retry([&] { return ::fdatasync(fd_); }) != 0) throw IoError(IoOp::Sync, errno, path_);
}

// A length of 0 reaches to the end of the file. This alone makes nothing durable.
void File::start_writeback() const noexcept { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

bool File::try_lock_exclusive() const {
  // With LOCK_NB a lock held elsewhere fails at once instead of waiting; that and other errors
  // become false.
  return retry([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) == 0;
}

void File::lock_exclusive() const {
  if (retry([&] { return ::flock(fd_, LOCK_EX); }) != 0) throw IoError(IoOp::Open, errno, path_);
}

// Works on the text alone, without looking at the disk: "d/e/" gives "d/e".
std::string parent_folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void rename(const std::string& from, const std::string& to) {
  // An existing file at the target is replaced in one step, unlike with link below.
  if (::rename(from.c_str(), to.c_str()) != 0) throw IoError(IoOp::Rename, errno, to);
}

void link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) throw IoError(IoOp::Link, errno, to);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw IoError(IoOp::Remove, errno, path);
}

bool try_remove_file(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool try_remove_tree(const std::string& path) noexcept {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  return !error;
}

bool exists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool sync_folder(const std::string& folder) noexcept {
  // O_DIRECTORY makes the call fail on a plain file instead of syncing it.
  const int fd = retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return false;
  const int rc = retry([&] { return ::fsync(fd); });
  ::close(fd);
  return rc == 0;
}

std::vector<std::string> list_folder(const std::string& folder) {
  // The deleter closes the folder even when adding a name throws, and is not run for the null of a
  // failed opendir.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
  if (!d) throw IoError(IoOp::List, errno, folder);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    // This only views the entry, which the next readdir may overwrite, so the name is copied into
    // the list.
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::vector<std::uint8_t> read_file(const std::string& path, std::size_t max_size) {
  const File f = File::open(path, O_RDONLY);
  const auto too_large = [&] {
    return IoError(IoOp::Read, IoProblem::InvalidInput,
                   "larger than " + std::to_string(max_size) + " bytes", path);
  };
  const std::uint64_t size = f.size();
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > max_size) throw too_large();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  // Cuts the buffer when the file has shrunk since its size was read.
  out.resize(f.read_at(out, 0));
  // The file may have grown since its size was read.
  std::uint8_t chunk[8192];
  // Also reads files that report size 0 but have content, as many under /proc do. The cap is
  // checked before each chunk is added.
  while (const std::size_t n = f.read_at(chunk, out.size())) {
    if (out.size() + n > max_size) throw too_large();
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

std::optional<ModificationTime> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ModificationTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace ruvonex::base
