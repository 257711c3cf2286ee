#include "src/base/huge_pages.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "src/base/mapping.h"
#include "src/base/thread_name.h"

namespace ruvonex::base {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Below this a block is left to the heap: a mapping of its own would cost a
// system call and most of a huge page for little gain.
constexpr std::size_t MAPPED_FROM = std::size_t{4} << 20;
constexpr std::size_t HEAP_ALIGN = 64;
// The copy moved in one step; bounds how much is held twice meanwhile.
constexpr std::size_t MOVE_GROUP = std::size_t{64} << 20;
// How long a move in the background waits before it starts.
constexpr std::chrono::milliseconds MOVE_DELAY{100};
// A block whose whole stretches are all but this share (1/n) in huge pages
// already is not copied.
constexpr std::size_t HUGE_ENOUGH_SHARE = 16;
// A background move takes at most this share (1/n) of the available memory.
constexpr std::size_t MOVED_SHARE_OF_AVAILABLE = 4;

std::size_t mapped_size(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }

// Memory the kernel could hand out now without swapping ("MemAvailable":
// free memory plus the page cache it can drop), or 0 when unknown.
std::size_t available_memory() noexcept {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return 0;
  char line[128];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  }
  std::fclose(file);
  return kib > SIZE_MAX / 1024 ? SIZE_MAX : static_cast<std::size_t>(kib) * 1024;
}

// Lets one background move run at a time, so that a store opening many
// segments holds at most one group of copied pages twice. Never destroyed:
// a move whose owner the process never lets go (an object leaked at exit)
// may still wait on it while the process's statics are torn down.
struct Turnstile {
  std::mutex mutex;
  std::condition_variable changed;  // a move ended or was cancelled
  bool busy = false;                // Guarded by mutex
};

Turnstile& turnstile() {
  static Turnstile* const one = new Turnstile;
  return *one;
}

// The addresses [begin, end) of the whole huge-page stretches of `bytes`
// (begin >= end when there is none).
std::pair<std::uintptr_t, std::uintptr_t> whole_stretches(std::span<const std::byte> bytes) {
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  return {(first + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE,
          (first + bytes.size()) / HUGE_PAGE * HUGE_PAGE};
}

}  // namespace

std::size_t huge_mapped_bytes(std::span<const std::byte> bytes) noexcept {
  if (bytes.empty()) return 0;
  std::FILE* file = std::fopen("/proc/self/smaps", "r");
  if (file == nullptr) return 0;
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t last = first + bytes.size();
  std::size_t total = 0;
  // The mapping whose fields are being read: its overlap with `bytes` and
  // the huge-page bytes it reports so far.
  std::size_t overlap = 0;
  std::size_t huge = 0;
  const auto close_mapping = [&] { total += std::min(huge, overlap); };
  char line[256];
  bool line_start = true;  // a line longer than the buffer arrives in pieces
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const bool at_start = line_start;
    line_start = std::strchr(line, '\n') != nullptr;
    if (!at_start) continue;
    unsigned long long start = 0, end = 0, kib = 0;
    // A mapping's first line is "start-end perms ..."; its fields follow.
    if (std::sscanf(line, "%llx-%llx ", &start, &end) == 2) {
      close_mapping();
      const std::uintptr_t from = std::max<std::uintptr_t>(first, start);
      const std::uintptr_t to = std::min<std::uintptr_t>(last, end);
      overlap = to > from ? to - from : 0;
      huge = 0;
    } else if (overlap != 0 && (std::sscanf(line, "AnonHugePages: %llu kB", &kib) == 1 ||
                                std::sscanf(line, "FilePmdMapped: %llu kB", &kib) == 1)) {
      huge += kib > (SIZE_MAX - huge) / 1024 ? SIZE_MAX - huge : static_cast<std::size_t>(kib) * 1024;
    }
  }
  close_mapping();
  std::fclose(file);
  return total;
}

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
  // Only the huge pages the block fills whole are marked: a last one that
  // it fills in part would take all of its 2 MiB at its first touch.
  // Only advice: refused, the block still works.
  advise({block, bytes / HUGE_PAGE * HUGE_PAGE}, Advice::HugePages);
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

namespace {

// move_into_huge_pages, stopping before the next group once `stop` is set.
std::size_t move_groups(std::span<const std::byte> bytes, const std::atomic<bool>* stop) noexcept {
  const auto [begin, end] = whole_stretches(bytes);
  std::size_t moved = 0;
  for (std::uintptr_t at = begin; at < end;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    const std::size_t length = std::min<std::size_t>(end - at, MOVE_GROUP);
    // A huge page more than needed, so that the copy starts on a huge page
    // and moves whole page-table entries; the ends outside it go back.
    void* raw = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) break;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (start + HUGE_PAGE > aligned) {
      ::munmap(reinterpret_cast<void*>(aligned + length), start + HUGE_PAGE - aligned);
    }
    auto* copy = reinterpret_cast<void*>(aligned);
    ::madvise(copy, length, MADV_HUGEPAGE);
    std::memcpy(copy, reinterpret_cast<const void*>(at), length);
    // The moved pages end where the file's were, and read-only as they.
    void* const target = reinterpret_cast<void*>(at);
    if (::mprotect(copy, length, PROT_READ) != 0 ||
        ::mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
      ::munmap(copy, length);
      break;
    }
    moved += length;
    at += length;
  }
  return moved;
}

}  // namespace

std::size_t move_into_huge_pages(std::span<const std::byte> bytes) noexcept {
  return move_groups(bytes, nullptr);
}

namespace {

void run_move(const std::span<const std::byte> bytes, const std::atomic<bool>& cancelled) {
  set_current_thread_name("ruvonex-pages");
  Turnstile& gate = turnstile();
  {
    std::unique_lock lock(gate.mutex);
    // The caller is usually opening a store, whose remaining steps fault
    // in memory of their own; the move waits for them rather than
    // competing for the memory bus and the address-space lock.
    const auto is_cancelled = [&] { return cancelled.load(std::memory_order_relaxed); };
    if (gate.changed.wait_for(lock, MOVE_DELAY, is_cancelled)) return;
    gate.changed.wait(lock, [&] { return is_cancelled() || !gate.busy; });
    if (is_cancelled()) return;
    gate.busy = true;
  }
  // The copies are anonymous memory the kernel cannot drop the way it
  // drops cached file pages: a block that would take a large share of
  // what is left stays a file mapping, so that a database larger than
  // memory still opens and runs from the page cache.
  // Where the page cache holds the file in large folios, the mapping
  // reads it through huge pages already, and a copy would only hold the
  // block twice. A few stretches often stay in small folios (two of a
  // hundred, say); they do not pay for copying the whole block.
  const auto [begin, end] = whole_stretches(bytes);
  const std::size_t whole = end > begin ? end - begin : 0;
  if (bytes.size() <= available_memory() / MOVED_SHARE_OF_AVAILABLE &&
      huge_mapped_bytes(bytes) < whole - whole / HUGE_ENOUGH_SHARE) {
    move_groups(bytes, &cancelled);
  }
  {
    std::lock_guard lock(gate.mutex);
    gate.busy = false;
  }
  gate.changed.notify_all();
}

}  // namespace

BackgroundHugePageMove::BackgroundHugePageMove(std::span<const std::byte> bytes)
    : state_(std::make_unique<State>()) {
  state_->bytes = bytes;
  try {
    thread_ = std::thread([state = state_.get()] { run_move(state->bytes, state->cancelled); });
  } catch (const std::system_error&) {
    // No thread to spare: the pages stay as they are.
  }
}

BackgroundHugePageMove::BackgroundHugePageMove(BackgroundHugePageMove&& other) noexcept = default;

BackgroundHugePageMove& BackgroundHugePageMove::operator=(BackgroundHugePageMove&& other) noexcept {
  if (this != &other) {
    cancel_and_join();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

BackgroundHugePageMove::~BackgroundHugePageMove() { cancel_and_join(); }

void BackgroundHugePageMove::cancel_and_join() noexcept {
  if (!thread_.joinable()) return;
  Turnstile& gate = turnstile();
  {
    std::lock_guard lock(gate.mutex);
    state_->cancelled.store(true, std::memory_order_relaxed);
  }
  gate.changed.notify_all();
  thread_.join();
}

}  // namespace ruvonex::base
