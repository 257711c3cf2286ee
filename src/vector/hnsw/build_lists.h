// The neighbour lists of the parallel build: lists that many threads read
// and grow at once, each behind a short lock of its own, with room taken as
// they grow. A list's ids and count are published with release on the count:
// a reader that loads the count (acquire) sees every id it covers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "src/base/huge_pages.h"
#include "src/base/spin_wait.h"
#include "src/vector/hnsw/background_team.h"
#include "src/vector/hnsw/node_storage.h"

namespace ruvonex::vector::hnsw::index::parallel {

// A one-byte lock: one per node list, held only for one list write. A
// waiter that has spun for a while gives up its core, so that a holder
// preempted on a busy machine gets to finish its write. Held through
// std::lock_guard, so that no return or throw leaves it taken.
class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      // 128 pauses outlast a list write; a holder not done by then has
      // most likely lost its core, or is taking a block of chunks from the
      // kernel, and yielding lets it go on.
      base::SpinWait wait(128);
      while (flag_.load(std::memory_order_relaxed)) wait.once();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// Chunks of list slots handed out to overflowing lists and kept until the
// builder goes, named by 32-bit numbers (0 names none) so that a list's
// table of chunks takes little room. Taken under a short lock of its own,
// which is never held while another is waited for. The chunks come in
// blocks large enough to come straight from the kernel: their pages are
// touched only as chunks are used, and go back whole when the builder does,
// instead of staying in the heap as free room under later blocks. The table
// of blocks is sized up front, so readers never see it move.
class ChunkArena {
 public:
  explicit ChunkArena(std::size_t chunk) : chunk_(chunk) {}
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;
  ~ChunkArena() {
    for (std::size_t b = 0; b < made_; ++b) {
      base::free_zeroed_pages(reinterpret_cast<std::byte*>(blocks_[b].load(std::memory_order_relaxed)),
                              block_bytes());
    }
  }

  // Makes room for `chunks` more chunks to be taken; only before any is.
  void reserve(std::size_t chunks) {
    capacity_ += chunks;
    const std::size_t count = capacity_ == 0 ? 0 : (capacity_ - 1) / BLOCK_CHUNKS + 1;
    blocks_.reset(new std::atomic<std::atomic<std::uint32_t>*>[count]());
    block_count_ = count;
  }

  // A fresh zeroed chunk's number.
  std::uint32_t take() {
    const std::lock_guard hold(lock_);
    if (used_ == made_ * BLOCK_CHUNKS) {
      if (made_ == block_count_ || used_ >= std::numeric_limits<std::uint32_t>::max() - BLOCK_CHUNKS) {
        throw std::bad_alloc();
      }
      std::byte* bytes = base::allocate_zeroed_pages(block_bytes());
      blocks_[made_++].store(reinterpret_cast<std::atomic<std::uint32_t>*>(bytes), std::memory_order_relaxed);
    }
    const std::size_t index = used_++;
    return static_cast<std::uint32_t>(index + 1);
  }

  // The slots of chunk `number` (not 0), published with the number.
  [[gnu::always_inline]] std::atomic<std::uint32_t>* at(std::uint32_t number) const {
    const std::size_t index = number - 1;
    return blocks_[index / BLOCK_CHUNKS].load(std::memory_order_relaxed) + (index % BLOCK_CHUNKS) * chunk_;
  }

 private:
  static constexpr std::size_t BLOCK_CHUNKS = std::size_t{1} << 15;
  std::size_t block_bytes() const { return BLOCK_CHUNKS * chunk_ * sizeof(std::atomic<std::uint32_t>); }

  std::size_t chunk_;
  std::size_t capacity_ = 0;  // chunks
  std::size_t block_count_ = 0;
  std::unique_ptr<std::atomic<std::atomic<std::uint32_t>*>[]> blocks_;
  SpinLock lock_;
  std::size_t made_ = 0;  // blocks
  std::size_t used_ = 0;  // chunks
};

// A large array of zeroed list slots, on huge pages where the kernel allows:
// every insert reads lists of nodes all over it. The slots are set up on
// all cores, which spreads the first touch of its pages.
class PagedSlots {
 public:
  explicit PagedSlots(std::size_t count)
      : bytes_(count * sizeof(std::atomic<std::uint32_t>)), block_(base::allocate_zeroed_pages(bytes_)) {
    slots_ = reinterpret_cast<std::atomic<std::uint32_t>*>(block_);
    constexpr std::size_t GRAIN = std::size_t{1} << 16;
    try {
      background::for_chunks(0, count, GRAIN, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) new (slots_ + i) std::atomic<std::uint32_t>(0);
      });
    } catch (...) {
      // A cancelled merge stops the set-up; no destructor runs for a
      // constructor that throws.
      base::free_zeroed_pages(block_, bytes_);
      throw;
    }
  }
  PagedSlots(const PagedSlots&) = delete;
  PagedSlots& operator=(const PagedSlots&) = delete;
  ~PagedSlots() { base::free_zeroed_pages(block_, bytes_); }

  std::atomic<std::uint32_t>* get() const { return slots_; }
  std::atomic<std::uint32_t>& operator[](std::size_t i) const { return slots_[i]; }

 private:
  std::size_t bytes_;
  std::byte* block_;
  std::atomic<std::uint32_t>* slots_ = nullptr;
};

// The level-0 lists. Most lists stay short, so the first INLINE ids of every
// node lie at fixed places and the rest in chunks of CHUNK ids, taken from
// an arena when a list first grows into them and named in a small table
// of the list's own, itself taken when the list first grows past INLINE
// (most never do): a list that grows past INLINE takes no more room than
// it needs to within one chunk.
// Of the first INLINE ids, as many as the final storage's level-0 room
// holds live in that room of the node's own record (the "home" ids, unused
// until the lists are copied into it at the end), the others side by side
// in one array: the build so takes no memory for the ids the finished
// graph keeps. A list's count lies in the count field of its node's record,
// in the same line as the first home ids: reading a list starts with one
// miss fewer. attach_home gives the records before any list is used.
// A chunk's number is stored before any count that covers it (release on
// the count), so a reader that sees the count finds the chunk. Appends store
// the id before the count; readers load the count (acquire) and then the ids.
class Level0Lists {
 public:
  static constexpr std::size_t INLINE = 64;
  static constexpr std::size_t CHUNK = 32;

  // Takes its chunks from `arena`, whose chunks hold CHUNK ids.
  Level0Lists(std::size_t nodes, std::size_t capacity, std::size_t home, ChunkArena& arena)
      : capacity_(capacity),
        inline_(std::min(capacity, INLINE)),
        home_(std::min(home, inline_)),
        apart_(inline_ - home_),
        chunks_per_list_((capacity_ - inline_ + CHUNK - 1) / CHUNK),
        ids_(nodes * apart_),
        tables_(new std::atomic<std::uint32_t>[chunks_per_list_ > 0 ? nodes : 0]()),
        table_arena_(std::max<std::size_t>(chunks_per_list_, 1)),
        arena_(arena),
        locks_(new SpinLock[nodes]) {
    arena_.reserve(nodes * chunks_per_list_);
    if (chunks_per_list_ > 0) table_arena_.reserve(nodes);
  }

  // The node records that hold the counts and the home ids: node x's record
  // starts at records + x·stride (a multiple of 64 bytes), its count field
  // and its level-0 room, which holds at least `home` ids, read zero until
  // the lists are copied into them. The records must not move while lists
  // are used.
  void attach_home(std::byte* records, std::size_t stride) {
    records_ = records;
    stride_ = stride;
  }

  [[gnu::always_inline]] std::size_t count(std::uint32_t node) const {
    return std::min<std::size_t>(count_of(node).load(std::memory_order_acquire), capacity_);
  }

  // The largest count a list reaches.
  std::size_t capacity() const { return capacity_; }

  // A snapshot of the list into out (grown to the capacity when shorter);
  // returns its length.
  std::size_t copy(std::uint32_t node, std::vector<std::uint32_t>& out) const {
    if (out.size() < capacity_) out.resize(capacity_);
    std::uint32_t* to = out.data();
    std::size_t i = 0;
    return visit(node, [&](std::uint32_t id) { to[i++] = id; });
  }

  // Calls use(id) for the ids of one snapshot of the list, in order, read in
  // place (the loads a copy makes, without its stores); returns the length.
  template <class Use>
  [[gnu::always_inline]] std::size_t visit(std::uint32_t node, const Use& use) const {
    const std::size_t c = count(node);
    const std::atomic<std::uint32_t>* home = home_of(node);
    const std::atomic<std::uint32_t>* apart = apart_of(node);
    const std::size_t k = std::min(c, inline_);
    if (c <= inline_) {
      visit_inline(home, apart, k, use);
      return c;
    }
    // A long list: its chunks lie elsewhere, so all their lines are asked
    // for before the head is read, instead of one miss after another.
    const std::size_t used = (c - inline_ + CHUNK - 1) / CHUNK;
    const std::atomic<std::uint32_t>* numbers = table_of(node);
    for (std::size_t t = 0; t < used; ++t) {
      const std::size_t bytes = (std::min(c - inline_ - t * CHUNK, CHUNK)) * sizeof(std::uint32_t);
      const char* p = reinterpret_cast<const char*>(arena_.at(numbers[t].load(std::memory_order_relaxed)));
      for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
    visit_inline(home, apart, k, use);
    for (std::size_t t = 0; t < used; ++t) {
      const std::atomic<std::uint32_t>* chunk = arena_.at(numbers[t].load(std::memory_order_relaxed));
      const std::size_t start = inline_ + t * CHUNK;
      const std::size_t end = std::min(c, start + CHUNK);
      for (std::size_t i = start; i < end; ++i) use(chunk[i - start].load(std::memory_order_relaxed));
    }
    return c;
  }

  bool contains(std::uint32_t node, std::uint32_t id) const {
    const std::size_t c = count(node);
    const std::atomic<std::uint32_t>* home = home_of(node);
    const std::atomic<std::uint32_t>* apart = apart_of(node);
    const std::size_t k = std::min(c, inline_);
    const std::size_t h = std::min(k, home_);
    for (std::size_t i = 0; i < h; ++i) {
      if (home[i].load(std::memory_order_relaxed) == id) return true;
    }
    for (std::size_t i = h; i < k; ++i) {
      if (apart[i - home_].load(std::memory_order_relaxed) == id) return true;
    }
    if (c <= inline_) return false;
    const std::atomic<std::uint32_t>* numbers = table_of(node);
    for (std::size_t t = 0, start = inline_; start < c; ++t, start += CHUNK) {
      const std::atomic<std::uint32_t>* chunk = arena_.at(numbers[t].load(std::memory_order_relaxed));
      const std::size_t end = std::min(c, start + CHUNK);
      for (std::size_t i = start; i < end; ++i) {
        if (chunk[i - start].load(std::memory_order_relaxed) == id) return true;
      }
    }
    return false;
  }

  void set(std::uint32_t node, std::span<const std::uint32_t> ids) {
    const std::size_t k = std::min(ids.size(), capacity_);
    const std::lock_guard hold(locks_[node]);
    for (std::size_t i = 0; i < k; ++i) slot(node, i).store(ids[i], std::memory_order_relaxed);
    count_of(node).store(static_cast<std::uint16_t>(k), std::memory_order_release);
  }

  bool add(std::uint32_t node, std::uint32_t id) {
    const std::lock_guard hold(locks_[node]);
    const std::size_t c = count(node);
    if (c >= capacity_) return false;
    slot(node, c).store(id, std::memory_order_relaxed);
    count_of(node).store(static_cast<std::uint16_t>(c + 1), std::memory_order_release);
    return true;
  }

  // Asks for the count, all inline ids and the number of the list's chunk
  // table: lists grow well past their limit during the build, so most fill
  // their inline ids and many reach into their first chunk.
  void prefetch(std::uint32_t node) const {
    const auto* home = reinterpret_cast<const char*>(home_of(node));
    for (std::size_t off = 0; off < home_ * sizeof(std::uint32_t); off += 64) __builtin_prefetch(home + off);
    const auto* apart = reinterpret_cast<const char*>(apart_of(node));
    for (std::size_t off = 0; off < apart_ * sizeof(std::uint32_t); off += 64) __builtin_prefetch(apart + off);
    if (chunks_per_list_ > 0) __builtin_prefetch(tables_.get() + node);
  }

 private:
  // The home ids are u32 values of the records, read and written as atomics
  // of the same size and alignment.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                alignof(std::atomic<std::uint32_t>) == alignof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  // The count is the record's u16 field at offset 0, accessed in place.
  static_assert(std::atomic_ref<std::uint16_t>::is_always_lock_free &&
                std::atomic_ref<std::uint16_t>::required_alignment <= 64);

  [[gnu::always_inline]] std::atomic_ref<std::uint16_t> count_of(std::uint32_t node) const {
    return std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(records_ + std::size_t{node} * stride_));
  }
  [[gnu::always_inline]] std::atomic<std::uint32_t>* home_of(std::uint32_t node) const {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(records_ + std::size_t{node} * stride_ +
                                                         node_storage::NodeStorage::NEIGHBORS_OFFSET);
  }
  [[gnu::always_inline]] std::atomic<std::uint32_t>* apart_of(std::uint32_t node) const {
    return ids_.get() + std::size_t{node} * apart_;
  }
  // The chunk numbers of a list longer than INLINE ids, which has its table.
  [[gnu::always_inline]] std::atomic<std::uint32_t>* table_of(std::uint32_t node) const {
    return table_arena_.at(tables_[node].load(std::memory_order_relaxed));
  }

  // The first k ids of a list (k at most inline_).
  template <class Use>
  [[gnu::always_inline]] void visit_inline(const std::atomic<std::uint32_t>* home,
                                           const std::atomic<std::uint32_t>* apart, std::size_t k,
                                           const Use& use) const {
    const std::size_t h = std::min(k, home_);
    for (std::size_t i = 0; i < h; ++i) use(home[i].load(std::memory_order_relaxed));
    for (std::size_t i = h; i < k; ++i) use(apart[i - home_].load(std::memory_order_relaxed));
  }

  // Slot i of a node's list, taking its chunk; only under the node's lock.
  std::atomic<std::uint32_t>& slot(std::uint32_t node, std::size_t i) {
    if (i < home_) return home_of(node)[i];
    if (i < inline_) return apart_of(node)[i - home_];
    std::atomic<std::uint32_t>& table = tables_[node];
    std::uint32_t table_number = table.load(std::memory_order_relaxed);
    if (table_number == 0) {
      table_number = table_arena_.take();
      table.store(table_number, std::memory_order_relaxed);  // published by the count's release
    }
    std::atomic<std::uint32_t>& ref = table_arena_.at(table_number)[(i - inline_) / CHUNK];
    std::uint32_t number = ref.load(std::memory_order_relaxed);
    if (number == 0) {
      number = arena_.take();
      ref.store(number, std::memory_order_relaxed);  // published by the count's release
    }
    return arena_.at(number)[(i - inline_) % CHUNK];
  }

  std::size_t capacity_;
  std::size_t inline_;
  std::size_t home_;   // ids of each list kept in its node's record
  std::size_t apart_;  // ids of each list kept in ids_
  std::size_t chunks_per_list_;
  std::byte* records_ = nullptr;
  std::size_t stride_ = 0;
  PagedSlots ids_;
  // The number of each list's chunk table in table_arena_, 0 for none; a
  // table holds the numbers of the list's chunks in arena_, 0 for none.
  std::unique_ptr<std::atomic<std::uint32_t>[]> tables_;
  ChunkArena table_arena_;
  ChunkArena& arena_;
  std::unique_ptr<SpinLock[]> locks_;
};

// The lists of levels ≥ 1, for the few nodes that have them: each in chunks
// of CHUNK ids taken as it grows (most stay far below their capacity),
// named in a table per list; the lists of all nodes lie side by side in
// node order, and a node finds its first by its number among all nodes'
// upper levels. Same publication rules as level 0.
class UpperLists {
 public:
  static constexpr std::size_t CHUNK = Level0Lists::CHUNK;

  // Takes its chunks from `arena`, whose chunks hold CHUNK ids.
  UpperLists(std::size_t nodes, std::size_t m, ChunkArena& arena)
      : capacity_(std::min<std::size_t>(8 * m, std::numeric_limits<std::uint8_t>::max())),
        chunks_per_list_((capacity_ + CHUNK - 1) / CHUNK),
        arena_(arena),
        locks_(new SpinLock[nodes]) {}

  // Gives every node room for its levels; once, before any list is used.
  void allocate(std::span<const std::uint8_t> levels) {
    first_.resize(levels.size() + 1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      first_[i] = static_cast<std::uint32_t>(total);
      total += levels[i];
      if (total > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    }
    first_[levels.size()] = static_cast<std::uint32_t>(total);
    chunks_.reset(new std::atomic<std::uint32_t>[total * chunks_per_list_]());
    counts_.reset(new std::atomic<std::uint8_t>[total]());
    arena_.reserve(total * chunks_per_list_);
  }

  bool exists(std::uint32_t node, std::size_t level) const {
    return level >= 1 && level <= std::size_t{first_[node + 1]} - first_[node];
  }
  std::size_t count(std::uint32_t node, std::size_t level) const {
    if (!exists(node, level)) return 0;
    return std::min<std::size_t>(counts_[index(node, level)].load(std::memory_order_acquire), capacity_);
  }

  // The largest count a list reaches.
  std::size_t capacity() const { return capacity_; }

  std::size_t copy(std::uint32_t node, std::size_t level, std::vector<std::uint32_t>& out) const {
    if (out.size() < capacity_) out.resize(capacity_);
    std::uint32_t* to = out.data();
    std::size_t i = 0;
    return visit(node, level, [&](std::uint32_t id) { to[i++] = id; });
  }

  // As Level0Lists::visit.
  template <class Use>
  [[gnu::always_inline]] std::size_t visit(std::uint32_t node, std::size_t level, const Use& use) const {
    const std::size_t c = count(node, level);
    const std::atomic<std::uint32_t>* numbers = chunks_of(node, level);
    for (std::size_t start = 0, t = 0; start < c; start += CHUNK, ++t) {
      const std::atomic<std::uint32_t>* chunk = arena_.at(numbers[t].load(std::memory_order_relaxed));
      const std::size_t end = std::min(c, start + CHUNK);
      for (std::size_t i = start; i < end; ++i) use(chunk[i - start].load(std::memory_order_relaxed));
    }
    return c;
  }

  bool contains(std::uint32_t node, std::size_t level, std::uint32_t id) const {
    const std::size_t c = count(node, level);
    const std::atomic<std::uint32_t>* numbers = chunks_of(node, level);
    for (std::size_t start = 0, t = 0; start < c; start += CHUNK, ++t) {
      const std::atomic<std::uint32_t>* chunk = arena_.at(numbers[t].load(std::memory_order_relaxed));
      const std::size_t end = std::min(c, start + CHUNK);
      for (std::size_t i = start; i < end; ++i) {
        if (chunk[i - start].load(std::memory_order_relaxed) == id) return true;
      }
    }
    return false;
  }

  void set(std::uint32_t node, std::size_t level, std::span<const std::uint32_t> ids) {
    if (!exists(node, level)) return;
    const std::size_t k = std::min(ids.size(), capacity_);
    const std::lock_guard hold(locks_[node]);
    for (std::size_t i = 0; i < k; ++i) slot(node, level, i).store(ids[i], std::memory_order_relaxed);
    counts_[index(node, level)].store(static_cast<std::uint8_t>(k), std::memory_order_release);
  }

  bool add(std::uint32_t node, std::size_t level, std::uint32_t id) {
    if (!exists(node, level)) return false;
    const std::lock_guard hold(locks_[node]);
    const std::size_t c = count(node, level);
    if (c >= capacity_) return false;
    slot(node, level, c).store(id, std::memory_order_relaxed);
    counts_[index(node, level)].store(static_cast<std::uint8_t>(c + 1), std::memory_order_release);
    return true;
  }

 private:
  // The number of node's list at `level` (≥ 1) among all upper lists.
  std::size_t index(std::uint32_t node, std::size_t level) const { return first_[node] + level - 1; }
  std::atomic<std::uint32_t>* chunks_of(std::uint32_t node, std::size_t level) const {
    return chunks_.get() + index(node, level) * chunks_per_list_;
  }

  // Slot i of a list, taking its chunk; only under the node's lock.
  std::atomic<std::uint32_t>& slot(std::uint32_t node, std::size_t level, std::size_t i) {
    std::atomic<std::uint32_t>& ref = chunks_of(node, level)[i / CHUNK];
    std::uint32_t number = ref.load(std::memory_order_relaxed);
    if (number == 0) {
      number = arena_.take();
      ref.store(number, std::memory_order_relaxed);  // published by the count's release
    }
    return arena_.at(number)[i % CHUNK];
  }

  std::size_t capacity_;
  std::size_t chunks_per_list_;
  std::vector<std::uint32_t> first_;  // per node, and one past the last
  std::unique_ptr<std::atomic<std::uint32_t>[]> chunks_;  // chunk numbers of each list, 0 for none
  std::unique_ptr<std::atomic<std::uint8_t>[]> counts_;
  ChunkArena& arena_;
  std::unique_ptr<SpinLock[]> locks_;
};

}  // namespace ruvonex::vector::hnsw::index::parallel
