// Zeroed memory for large arrays that are read at random (graph records,
// neighbour lists). Blocks of a few megabytes and more come straight from
// the kernel, aligned to 2 MiB, their whole 2 MiB stretches marked for
// transparent huge pages, so a random read costs fewer page-table walks
// (a part-filled last stretch keeps small pages); smaller blocks come from the
// ordinary heap. Either way the block is aligned to at least 64 bytes.
// The pages of a file mapping read in the same way can be moved into huge
// pages in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <thread>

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

// Puts the whole 2 MiB stretches of `bytes`, which lie in a read-only
// mapping of a file that nobody writes, into anonymous transparent huge
// pages holding the same bytes at the same addresses. Up to 64 MiB at a
// time are copied and the copy moved over the file's pages in one step, so
// readers on other threads see the same bytes throughout and no more than
// that is held twice. (A file mapping has huge pages only where the page
// cache happens to hold large folios.) Only an optimisation: where the
// kernel refuses a step, the rest stays as it is. Returns how many bytes
// now sit in copied pages.
std::size_t move_into_huge_pages(std::span<const std::byte> bytes) noexcept;
// How many bytes of `bytes` the kernel says it maps with huge pages, as far
// as its per-mapping counts tell ("AnonHugePages" and "FilePmdMapped" of
// /proc/self/smaps): each mapping overlapping `bytes` adds its count, at
// most the size of its overlap. 0 where unknown.
std::size_t huge_mapped_bytes(std::span<const std::byte> bytes) noexcept;
// move_into_huge_pages of one block on a thread of its own, a moment later
// (so as not to slow what the caller does next) and after any earlier such
// move is done, unless the block would take more than a quarter of the
// memory then available or nearly all its whole stretches are mapped by
// huge pages already (a page cache of large folios maps them so). The
// block's mapping must outlive the object: destroying it cancels a move
// that has not begun, stops one under way after its current group of
// pages, and joins the thread, so that nothing touches the mapping once
// its owner lets it go.
class BackgroundHugePageMove {
 public:
  BackgroundHugePageMove() = default;
  // Starts the move; without a thread to spare, the pages stay as they are.
  explicit BackgroundHugePageMove(std::span<const std::byte> bytes);
  BackgroundHugePageMove(BackgroundHugePageMove&& other) noexcept;
  BackgroundHugePageMove& operator=(BackgroundHugePageMove&& other) noexcept;
  BackgroundHugePageMove(const BackgroundHugePageMove&) = delete;
  BackgroundHugePageMove& operator=(const BackgroundHugePageMove&) = delete;
  ~BackgroundHugePageMove();

 private:
  struct State {
    std::span<const std::byte> bytes;
    // Set under the mutex the waiting moves wait on, so that they see it.
    std::atomic<bool> cancelled{false};
  };
  void cancel_and_join() noexcept;

  std::unique_ptr<State> state_;  // shared with the thread until it is joined
  std::thread thread_;
};

}  // namespace ruvonex::base
