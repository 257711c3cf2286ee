#include "scrivel/stacker/memory_arena.h"

#include <new>

#include "scrivel/common/panic.h"

namespace scrivel::stacker {

MemoryArena::MemoryArena() { add_page(); }

void MemoryArena::add_page() {
  // calloc hands out fresh zero pages from the system without touching them.
  auto* page = static_cast<std::uint8_t*>(std::calloc(PAGE_SIZE, 1));
  if (page == nullptr) throw std::bad_alloc();
  pages_.emplace_back(page);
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
