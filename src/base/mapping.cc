/*
 * Maps files and anonymous copies into memory, and passes advice, locking and flushing on to the
 * kernel. Both mapping classes own their address range: the destructor unmaps it, and a move
 * empties the source so that it is unmapped once. File mappings of either class go through one
 * helper that rejects impossible lengths. Failures to map or flush throw IoError, while advice and
 * locking report theirs as false.
 */
#include "src/base/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "src/base/io_error.h"

namespace ruvonex::base {
namespace {

// Asked of the system because page sizes differ between machines; flush_range and advise round
// addresses down by it.
std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// The first length bytes of an open file, mapped shared with the given
// protection; throws for a length no mapping can have.
void* map_shared(const File& file, std::uint64_t length, int protection) {
  // mmap refuses a length of 0, so an empty file has to be handled before this point, as map_file
  // does.
  if (length == 0 || length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw IoError(IoOp::Map, IoProblem::InvalidInput,
                  "cannot map a file of " + std::to_string(length) + " bytes", file.path());
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), protection, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) throw IoError(IoOp::Map, errno, file.path());
  return p;
}

}  // namespace

SharedMapping SharedMapping::map(const File& file, std::uint64_t length) {
  void* p = map_shared(file, length, PROT_READ | PROT_WRITE);
  SharedMapping m;
  m.data_ = static_cast<std::uint8_t*>(p);
  m.size_ = static_cast<std::size_t>(length);
  // Kept because flush_range has no File at hand to name in its error.
  m.path_ = file.path();
  return m;
}

SharedMapping::SharedMapping(SharedMapping&& other) noexcept
    : data_(other.data_), size_(other.size_), path_(std::move(other.path_)) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
  if (this != &other) {
    // The old range goes first, as its address is overwritten next; the self-check keeps an object
    // from unmapping the range it is about to take.
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    path_ = std::move(other.path_);
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SharedMapping::~SharedMapping() { unmap(); }

void SharedMapping::unmap() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

// Returns once the pages holding the range are written to the file. A range that starts at or past
// the end is ignored, and one that runs over it is cut off there.
void SharedMapping::flush_range(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr || length == 0 || offset >= size_) return;
  // Written as a subtraction, which cannot wrap since offset < size_ here; offset + length could.
  if (length > size_ - offset) length = size_ - offset;
  // msync wants a page-aligned address, so the start moves down and the length grows to match:
  // with 4096-byte pages, offset 5000 and length 100 sync 1004 bytes from 4096.
  const std::size_t start = offset / page_size() * page_size();
  if (::msync(data_ + start, offset + length - start, MS_SYNC) != 0) {
    throw IoError(IoOp::Sync, errno, path_);
  }
}

ReadOnlyMapping ReadOnlyMapping::map_file(const std::string& path) {
  // Needed only until the return: a mapping stays valid after its descriptor is closed.
  const File file = File::open(path, O_RDONLY);
  const std::uint64_t size = file.size();
  // An empty file gives an object without a mapping, where map would throw.
  if (size == 0) return ReadOnlyMapping();
  return map(file, size);
}

ReadOnlyMapping ReadOnlyMapping::map(const File& file, std::uint64_t length) {
  void* p = map_shared(file, length, PROT_READ);
  ReadOnlyMapping m;
  m.data_ = static_cast<std::byte*>(p);
  m.size_ = static_cast<std::size_t>(length);
  return m;
}

ReadOnlyMapping ReadOnlyMapping::copy_of(std::span<const std::byte> bytes) {
  ReadOnlyMapping m;
  if (bytes.empty()) return m;
  void* p =
      ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw IoError(IoOp::Map, errno, "anonymous mapping");
  // The range has to be writable for this copy, hence PROT_WRITE in the mmap above. The result no
  // longer depends on the caller's bytes.
  std::memcpy(p, bytes.data(), bytes.size());
  ::mprotect(p, bytes.size(), PROT_READ);
  m.data_ = static_cast<std::byte*>(p);
  m.size_ = bytes.size();
  return m;
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : data_(other.data_), size_(other.size_) {
  // Left set, these would make both destructors unmap the same range.
  other.data_ = nullptr;
  other.size_ = 0;
}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() { release(); }

void ReadOnlyMapping::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// An empty span counts as success without a system call.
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
  // madvise wants a page-aligned start.
  const auto page = static_cast<std::uintptr_t>(page_size());
  // Rounding down, with the kernel rounding the length up to whole pages, means the advice also
  // covers neighbours that share the first or last page.
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, flag) == 0;
}

// Returns false when the kernel refuses, for instance over the process's limit on locked memory.
bool lock_in_memory(std::span<const std::byte> bytes) noexcept {
  return bytes.empty() || ::mlock(bytes.data(), bytes.size()) == 0;
}

}  // namespace ruvonex::base
