/*
 * Wraps POSIX file calls in owning objects and turns their failures into HNSWError or a plain
 * return value. Bytes given to OutputFile gather in its buffer, go to the kernel through
 * write_all, and are forced to disk only by sync. Callers must end with sync or close, because the
 * destructor does not flush the buffer. Mappings don't need their descriptor once made; the shared
 * Unmapper in the keepalive pointer releases the pages when its last owner goes.
 */
#include "src/vector/hnsw/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::hnsw::file_io {
namespace {

constexpr std::size_t BUFFER_SIZE = 8192;

[[noreturn]] void throw_io(const fs::path& path, int err) {
  throw HNSWError::io(system_error_text(path, err));
}

// The kernel may accept fewer bytes than offered, so the loop goes on from where it stopped: 10000
// bytes with 4096 accepted leaves 5904 for the next round.
void write_all(int fd, const fs::path& path, const std::byte* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // An interrupted call that returns -1 has written nothing, so the same range is offered
      // again.
      if (errno == EINTR) continue;
      throw_io(path, errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Returns a negative value with errno still set, leaving each caller to choose between throwing
// and returning false. O_CLOEXEC keeps the descriptor out of programs the process later executes.
int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// madvise needs a page-aligned start, so the start is rounded down while the end stays put. With
// 4096-byte pages, 100 bytes at address 10000 become 1908 bytes at 8192.
std::span<std::byte> page_span(std::span<const std::byte> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  return {reinterpret_cast<std::byte*>(begin), end - begin};
}

// Closes the descriptor on each way out of read_file, including its throws.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Copying is disabled so that one range is unmapped exactly once; sharing goes through the
// shared_ptr that holds this object.
class Unmapper {
 public:
  Unmapper(void* base, std::size_t size) : base_(base), size_(size) {}
  Unmapper(const Unmapper&) = delete;
  Unmapper& operator=(const Unmapper&) = delete;
  ~Unmapper() { ::munmap(base_, size_); }

 private:
  void* const base_;
  const std::size_t size_;
};

}  // namespace

// The error number is a parameter because errno may be overwritten by a later call before the text
// is built.
std::string system_error_text(const fs::path& path, int err) {
  return path.string() + ": " + std::strerror(err);
}

OutputFile::OutputFile(const fs::path& path) : path_(path) {
  fd_ = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd_ < 0) throw_io(path, errno);
  buffer_.reserve(BUFFER_SIZE);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::flush_buffer() {
  write_all(fd_, path_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

// Pending bytes go out first so that the file keeps the order of the calls. With 8000 bytes
// buffered, writing 500 flushes and then buffers the 500, while writing 9000 flushes and sends the
// 9000 straight to the file. A write that still fits, up to exactly 8192 in total, is only
// buffered.
void OutputFile::write(std::span<const std::byte> bytes) {
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) {
    flush_buffer();
    if (bytes.size() >= BUFFER_SIZE) {
      write_all(fd_, path_, bytes.data(), bytes.size());
      return;
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void OutputFile::write_zeros(std::size_t n) {
  static constexpr std::byte ZEROS[64] = {};
  while (n > 0) {
    // 150 zeros go out as steps of 64, 64 and 22.
    const std::size_t step = n < sizeof ZEROS ? n : sizeof ZEROS;
    write(std::span<const std::byte>(ZEROS, step));
    n -= step;
  }
}

void OutputFile::sync(bool metadata) {
  // The kernel can sync only what it has been given, so buffered bytes must be written first.
  flush_buffer();
  for (;;) {
    const int rc = metadata ? ::fsync(fd_) : ::fdatasync(fd_);
    if (rc == 0) return;
    if (errno != EINTR) throw_io(path_, errno);
  }
}

void OutputFile::close() {
  flush_buffer();
  const int fd = fd_;
  // Forgetting the descriptor before closing it stops the destructor from closing the same number
  // again, which by then may belong to another file. If the flush above throws, fd_ is still set
  // and the destructor closes it.
  fd_ = -1;
  // An interrupted close is not retried, because Linux has already released the descriptor by
  // then.
  if (::close(fd) != 0 && errno != EINTR) throw_io(path_, errno);
}

int rename_file(const fs::path& from, const fs::path& to) noexcept {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Renaming or creating a file changes its directory, so syncing the file alone may not make the
// new name survive a crash.
bool sync_directory(const fs::path& dir) noexcept {
  const int fd = open_retrying(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

bool remove_file(const fs::path& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool file_exists(const fs::path& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_directory(const fs::path& dir) {
  // The smart pointer closes the directory even when adding a name throws.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw_io(dir, errno);
  std::vector<std::string> names;
  // Names come in the order the system yields them, which is not sorted.
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::string read_file(const fs::path& path, std::size_t max_size) {
  const int fd = open_retrying(path, O_RDONLY);
  if (fd < 0) throw_io(path, errno);
  const FdCloser closer{fd};
  std::string out;
  char chunk[8192];
  for (;;) {
    const ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_io(path, errno);
    }
    if (r == 0) return out;
    // Checked before appending, so the result never grows past the limit. A file of exactly
    // max_size bytes is accepted.
    if (out.size() + static_cast<std::size_t>(r) > max_size) {
      throw HNSWError::io(path.string() + ": larger than " + std::to_string(max_size) + " bytes");
    }
    out.append(chunk, static_cast<std::size_t>(r));
  }
}

node_storage::Mapping map_file(const fs::path& path) {
  const int fd = open_retrying(path, O_RDONLY);
  if (fd < 0) throw_io(path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved before the close below, which may change errno.
    const int err = errno;
    ::close(fd);
    throw_io(path, err);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file is answered with an empty Mapping.
  if (size == 0) {
    ::close(fd);
    return {};
  }
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // Closing the descriptor does not end the mapping, but it may overwrite the errno left by mmap,
  // so that is kept first.
  const int err = errno;
  ::close(fd);
  if (base == MAP_FAILED) throw_io(path, err);
  node_storage::Mapping m;
  m.keepalive = std::make_shared<Unmapper>(base, size);
  m.data = static_cast<const std::byte*>(base);
  m.size = size;
  return m;
}

node_storage::Mapping copy_to_anonymous_mapping(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  // The pages start out writable for the copy, after which mprotect asks for read-only access.
  void* base = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw HNSWError::io(std::string("anonymous mapping: ") + std::strerror(errno));
  std::memcpy(base, bytes.data(), bytes.size());
  ::mprotect(base, bytes.size(), PROT_READ);
  node_storage::Mapping m;
  m.keepalive = std::make_shared<Unmapper>(base, bytes.size());
  m.data = static_cast<const std::byte*>(base);
  m.size = bytes.size();
  return m;
}

bool advise(std::span<const std::byte> bytes, Advice advice) noexcept {
  if (bytes.empty()) return true;
  int flag = MADV_NORMAL;
  switch (advice) {
    case Advice::Random:
      flag = MADV_RANDOM;
      break;
    case Advice::Sequential:
      flag = MADV_SEQUENTIAL;
      break;
    case Advice::WillNeed:
      flag = MADV_WILLNEED;
      break;
    case Advice::HugePages:
      flag = MADV_HUGEPAGE;
      break;
  }
  // Advice acts on whole pages, so bytes sharing the first or last page with the range are
  // affected too.
  const auto pages = page_span(bytes);
  return ::madvise(pages.data(), pages.size(), flag) == 0;
}

bool lock_in_memory(std::span<const std::byte> bytes) noexcept {
  // No rounding is needed as in advise, since Linux rounds the address for mlock itself.
  return bytes.empty() || ::mlock(bytes.data(), bytes.size()) == 0;
}

}  // namespace ruvonex::vector::hnsw::file_io
