// Zeroed memory for large arrays that are read at random (graph records,
// neighbour lists). Blocks of a few megabytes and more come straight from
// the kernel, aligned to 2 MiB and marked for transparent huge pages, so a
// random read costs fewer page-table walks; smaller blocks come from the
// ordinary heap. Either way the block is aligned to at least 64 bytes.
#pragma once

#include <cstddef>

namespace ruvonex::base {

// `bytes` zero bytes; throws std::bad_alloc. A size of 0 gives nullptr.
std::byte* allocate_zeroed_pages(std::size_t bytes);
// Releases a block of allocate_zeroed_pages; `bytes` is the size it was
// asked for. nullptr is ignored.
void free_zeroed_pages(std::byte* block, std::size_t bytes) noexcept;

// Hands the free pages of the heap back to the kernel. A large build frees
// many mid-sized blocks at once, and the heap would otherwise keep them as
// resident free room beneath blocks allocated after them.
void release_free_heap_pages() noexcept;

}  // namespace ruvonex::base
