/*
 * Wraps file descriptors and shared mappings in move-only owners and turns failed system calls
 * into exceptions that carry a path. Calls that may be interrupted go through retry, which leaves
 * errno in place for os_error. File reads and writes take explicit offsets, so they neither use
 * nor move the descriptor's file position. A Mapping copies what it needs from a File and then
 * stands on its own. replace_file chains File, rename and sync_parent_directory so that the new
 * content is on disk before the name points to it.
 */
#include "src/ruvo/posix.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "src/ruvo/error.h"

namespace ruvonex::ruvo::posix {
namespace {

// Suits only calls that report failure as a negative result plus errno. The result type must be
// signed, or -1 would pass the r >= 0 test and be taken for success.
template <typename F>
auto retry(F call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Works on the text alone: "data/x.db" gives "data", "x.db" gives "." and "/x.db" gives "/".
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

File File::open(const std::string& path, int flags, mode_t mode) {
  const int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) throw os_error(errno, path);
  return File(fd, path);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // -1 marks the source as owning nothing. Otherwise both destructors would close the same number,
  // and the second could hit a descriptor opened in between.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is released before fd_ is overwritten, or it would leak. Without
    // the self-check, assigning an object to itself would close its own file.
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

// pread may return less than asked, so buffer and offset both advance by done: for 4096 bytes at
// offset 100, a first read of 1000 continues at 1100 with 3096 to go. Zero means end of file and
// ends the loop.
std::size_t File::read_at(std::span<std::uint8_t> out, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = retry([&] {
      return ::pread(fd_, out.data() + done, out.size() - done,
                     static_cast<off_t>(offset + done));
    });
    if (n < 0) throw os_error(errno, path_);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void File::read_exact_at(std::span<std::uint8_t> out, std::uint64_t offset) const {
  if (read_at(out, offset) != out.size()) {
    throw RuvoError(ErrorKind::UnexpectedEof, EOF_MESSAGE, path_);
  }
}

void File::write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = retry([&] {
      return ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                      static_cast<off_t>(offset + done));
    });
    if (n < 0) throw os_error(errno, path_);
    // A zero return makes no progress and sets no errno, so it gets its own error; otherwise the
    // loop could spin forever.
    if (n == 0) throw RuvoError(ErrorKind::Other, "failed to write whole buffer", path_);
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw os_error(errno, path_);
  return static_cast<std::uint64_t>(st.st_size);
}

void File::reserve(std::uint64_t length) const {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw RuvoError(ErrorKind::InvalidInput, "file length too large", path_);
  }
  int err;
  do {
    // posix_fallocate returns the error number instead of setting errno, so retry does not fit. It
    // never shrinks a file that is already longer.
    err = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
  } while (err == EINTR);
  if (err != 0) throw os_error(err, path_);
}

void File::set_size(std::uint64_t length) const {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw RuvoError(ErrorKind::InvalidInput, "file length too large", path_);
  }
  // Shrinking drops the tail; growing adds bytes that read as zero but, unlike reserve, does not
  // allocate their blocks.
  if (retry([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
    throw os_error(errno, path_);
  }
}

void File::sync() const {
  if (retry([&] { return ::fsync(fd_); }) != 0) throw os_error(errno, path_);
}

void File::sync_data() const {
  if (retry([&] { return ::fdatasync(fd_); }) != 0) throw os_error(errno, path_);
}

void File::lock_exclusive() const {
  if (retry([&] { return ::flock(fd_, LOCK_EX | LOCK_NB); }) != 0) {
    throw RuvoError(ErrorKind::WouldBlock, "Database is locked by another process", path_);
  }
}

Mapping Mapping::map_shared(const File& file, std::uint64_t length) {
  if (length == 0 || length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw RuvoError(ErrorKind::InvalidInput,
                    "cannot map a file of " + std::to_string(length) + " bytes", file.path());
  }
  // The mapping outlives the descriptor, so file may be closed afterwards. length must stay within
  // the file's size: touching a page wholly past its end raises SIGBUS.
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED,
                   file.fd(), 0);
  if (p == MAP_FAILED) throw os_error(errno, file.path());
  Mapping m;
  m.data_ = static_cast<std::uint8_t*>(p);
  m.size_ = static_cast<std::size_t>(length);
  m.path_ = file.path();
  return m;
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(other.data_), size_(other.size_), path_(std::move(other.path_)) {
  other.data_ = nullptr;
  other.size_ = 0;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    path_ = std::move(other.path_);
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

Mapping::~Mapping() { unmap(); }

void Mapping::unmap() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

void Mapping::flush_range(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr || length == 0 || offset >= size_) return;
  // Comparing with size_ - offset avoids the sum offset + length, which could wrap; the return
  // above ensures offset is below size_.
  if (length > size_ - offset) length = size_ - offset;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // msync needs a page-aligned address, so the start is rounded down and the length grows to
  // match. With 4096-byte pages, offset 5000 and length 100 give start 4096 and 1004 bytes.
  const std::size_t start = offset / page * page;
  if (::msync(data_ + start, offset + length - start, MS_SYNC) != 0) {
    throw os_error(errno, path_);
  }
}

void rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw os_error(errno, to);
}

void link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) throw os_error(errno, to);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path);
}

void create_directories(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw os_error(ENOTDIR, path);
  }
  const std::string parent = parent_of(path);
  if (parent != path && parent != "." && parent != "/") create_directories(parent);
  // EEXIST is accepted because another process may create the directory after the stat. It also
  // covers a trailing slash: for "a/b/" the recursion has already made "a/b".
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw os_error(errno, path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void sync_parent_directory(const std::string& path) {
  const int fd = retry([&] { return ::open(parent_of(path).c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return;
  // A renamed entry is part of the directory's data, so syncing the file alone would not make the
  // new name durable.
  retry([&] { return ::fsync(fd); });
  ::close(fd);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  File f = File::open(path, O_RDONLY);
  std::vector<std::uint8_t> out(f.size());
  // Trims the buffer to what was read, in case the file shrank after its size was taken.
  out.resize(f.read_at(out, 0));
  return out;
}

std::optional<ModificationTime> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ModificationTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string tmp = path + ".tmp";
  {
    File f = File::open(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    f.write_all_at(bytes, 0);
    // Must come before the rename: otherwise a crash could leave path naming a file whose content
    // never reached the disk.
    f.sync();
  }
  try {
    rename(tmp, path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_parent_directory(path);
}

}  // namespace ruvonex::ruvo::posix
