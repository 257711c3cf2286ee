#include "src/base/huge_pages.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstring>
#include <new>

#include "src/base/mapping.h"

namespace ruvonex::base {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Below this a block is left to the heap: a mapping of its own would cost a
// system call and most of a huge page for little gain.
constexpr std::size_t MAPPED_FROM = std::size_t{4} << 20;
constexpr std::size_t HEAP_ALIGN = 64;

std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

}  // namespace

std::byte* allocate_zeroed_pages(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < MAPPED_FROM) {
    auto* block = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{HEAP_ALIGN}));
    std::memset(block, 0, bytes);
    return block;
  }
  const std::size_t size = mapped_size(bytes);
  if (size < bytes || size > SIZE_MAX - HUGE_PAGE) throw std::bad_alloc();
  // One huge page more than needed, so that an aligned start can be cut out;
  // the ends outside it go back at once.
  void* raw = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::size_t tail = start + size + HUGE_PAGE - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* block = reinterpret_cast<std::byte*>(aligned);
  advise({block, size}, Advice::HugePages);  // only advice: refused, the block still works
  return block;
}

void free_zeroed_pages(std::byte* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < MAPPED_FROM) {
    ::operator delete(block, std::align_val_t{HEAP_ALIGN});
    return;
  }
  ::munmap(block, mapped_size(bytes));
}

void release_free_heap_pages() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ruvonex::base
