#include "scrivel/stacker/memory_arena.h"

#include <sys/mman.h>

#include <new>

#include "scrivel/common/panic.h"

namespace scrivel::stacker {

MemoryArena::MemoryArena() { add_page(); }

void MemoryArena::FreePage::operator()(std::uint8_t* page) const { ::munmap(page, PAGE_SIZE); }

void MemoryArena::add_page() {
  // A private anonymous mapping is zero-filled by the kernel and costs no
  // resident memory until written. (calloc would do the same only for fresh
  // heap memory: once earlier arenas were freed it clears reused memory by
  // hand, so an idle writer would hold all its pages resident.)
  void* page = ::mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw std::bad_alloc();
  pages_.emplace_back(static_cast<std::uint8_t*>(page));
}

Addr MemoryArena::allocate_space(std::size_t len) {
  if (len > PAGE_SIZE) common::panic("allocation of " + std::to_string(len) + " bytes exceeds an arena page");
  if (last_page_len_ + len > PAGE_SIZE) {
    if (pages_.size() >= MAX_PAGES) common::panic("assertion failed: page_id < 4096");
    add_page();
    last_page_len_ = 0;
  }
  const Addr addr = Addr::new_addr(static_cast<std::uint32_t>(pages_.size() - 1), static_cast<std::uint32_t>(last_page_len_));
  last_page_len_ += len;
  return addr;
}

}  // namespace scrivel::stacker
