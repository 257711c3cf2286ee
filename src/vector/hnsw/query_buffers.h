// Per-thread working memory of the layer searches.
//
// A search borrows its thread's workset for its whole run, so that once a
// thread has warmed up a query allocates nothing: the heaps and lists keep
// their capacity and the visited sets are cleared without a pass over them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "src/vector/hnsw/types.h"

namespace ruvonex::vector::hnsw::query_buffers {

using types::Candidate;

// Generation-stamped visited set over node ids: clearing is one increment.
// The build's searches use it; their stamps of a graph under construction
// stay in cache, and testing a stamp is a single load. Stamps are one byte,
// a quarter of the room of 32-bit ones in every building thread's array:
// the generation wraps after 255 clears, and that clear wipes the array
// (a pass over a byte per node, small beside 255 searches).
class VisitedList {
 public:
  using Stamp = std::uint8_t;

  VisitedList() = default;
  // Starts at generation `first` (not 0), so that a test reaches the wrap
  // in a few clears.
  explicit VisitedList(Stamp first) : generation_(first) {}

  bool contains(std::uint32_t id) const { return id < visited_.size() && visited_[id] == generation_; }
  void insert(std::uint32_t id) {
    if (id >= visited_.size()) visited_.resize(std::size_t{id} + 1, 0);
    visited_[id] = generation_;
  }
  // Marks id and reports whether it was unvisited before.
  bool try_insert(std::uint32_t id) {
    if (id >= visited_.size()) visited_.resize(std::size_t{id} + 1, 0);
    if (visited_[id] == generation_) return false;
    visited_[id] = generation_;
    return true;
  }
  void clear() {
    if (++generation_ == 0) {
      std::fill(visited_.begin(), visited_.end(), Stamp{0});
      generation_ = 1;
    }
  }
  // The stamps and generation held apart from the set, for a tight loop
  // that marks ids below reserve_ids' bound: a stamp is a byte, and a byte
  // store may alias any field, so the set's own fields would be loaded
  // again after every mark. Valid until the next clear or growth.
  struct Marker {
    Stamp* stamps;
    Stamp generation;
    // Marks id and reports whether it was unvisited before, without a branch.
    [[gnu::always_inline]] bool mark(std::uint32_t id) const {
      const bool unvisited = stamps[id] != generation;
      stamps[id] = generation;
      return unvisited;
    }
  };
  Marker marker() { return {visited_.data(), generation_}; }
  // Marks every id and writes those unvisited before to out, in order;
  // returns how many. Every id must lie below reserve_ids' bound. Branch
  // free: whether a neighbour was seen is a coin toss to the predictor.
  std::size_t mark_unvisited(std::span<const std::uint32_t> ids, std::uint32_t* out) {
    const Marker m = marker();
    std::size_t count = 0;
    for (const std::uint32_t id : ids) {
      out[count] = id;
      count += static_cast<std::size_t>(m.mark(id));
    }
    return count;
  }
  // Grows the stamp array to cover ids below n, so later inserts never resize.
  void reserve_ids(std::size_t n) {
    if (visited_.size() < n) visited_.resize(n, 0);
  }
  void prefetch(std::uint32_t id) const {
    if (id < visited_.size()) __builtin_prefetch(&visited_[id]);
  }

 private:
  std::vector<Stamp> visited_;
  Stamp generation_ = 1;
};

// Visited set over node ids for the query searches: one bit per node, so
// that the set of a graph of a few hundred thousand nodes stays in the first
// cache levels while a search streams vectors past it; a stamp per node is
// 32 times its size and makes marking a neighbour list a run of cache misses. Clearing zeroes only
// the words set since the last clear, so a search pays for what it visited,
// not for the size of the graph.
class VisitedBits {
 public:
  bool contains(std::uint32_t id) const {
    return id < limit_ && ((words_[id >> 6] >> (id & 63)) & 1u) != 0;
  }
  void insert(std::uint32_t id) { try_insert(id); }
  // Marks id and reports whether it was unvisited before.
  bool try_insert(std::uint32_t id) {
    if (id >= limit_) grow(std::size_t{id} + 1);
    const std::size_t i = id >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    const std::uint64_t word = words_[i];
    if ((word & bit) != 0) return false;
    if (word == 0) touched_[touched_count_++] = static_cast<std::uint32_t>(i);
    words_[i] = word | bit;
    return true;
  }
  void clear() {
    // Past a quarter of the words one pass over all of them costs less.
    if (touched_count_ * 4 >= words_.size()) {
      std::fill(words_.begin(), words_.end(), std::uint64_t{0});
    } else {
      for (std::size_t j = 0; j < touched_count_; ++j) words_[touched_[j]] = 0;
    }
    touched_count_ = 0;
  }
  // Marks every id and writes those unvisited before to out, in order;
  // returns how many. Every id must lie below reserve_ids' bound. Branch
  // free: whether a neighbour was seen is a coin toss to the predictor.
  std::size_t mark_unvisited(std::span<const std::uint32_t> ids, std::uint32_t* out) {
    std::uint64_t* words = words_.data();
    std::uint32_t* touched = touched_.data();
    std::size_t touched_count = touched_count_;
    std::size_t count = 0;
    for (const std::uint32_t id : ids) {
      const std::size_t i = id >> 6;
      const std::uint64_t bit = std::uint64_t{1} << (id & 63);
      const std::uint64_t word = words[i];
      out[count] = id;
      count += (word & bit) == 0;
      // A word is listed once, when its first bit is set: the list never
      // holds more entries than there are words. The write itself lands
      // one past the listed entries, in room kept for it.
      touched[touched_count] = static_cast<std::uint32_t>(i);
      touched_count += word == 0;
      words[i] = word | bit;
    }
    touched_count_ = touched_count;
    return count;
  }
  // Grows the set to cover ids below n, so later inserts never resize.
  void reserve_ids(std::size_t n) {
    if (limit_ < n) grow(n);
  }
  void prefetch(std::uint32_t id) const {
    if (id < limit_) __builtin_prefetch(&words_[id >> 6]);
  }

 private:
  void grow(std::size_t n) {
    const std::size_t words = (n + 63) / 64;
    if (words > words_.size()) {
      words_.resize(words, 0);
      // One more than the words: mark_unvisited writes the next entry
      // before it knows whether to keep it.
      touched_.resize(words + 1);
    }
    limit_ = words_.size() * 64;
  }

  std::vector<std::uint64_t> words_;
  std::size_t limit_ = 0;          // ids below this have a bit
  std::vector<std::uint32_t> touched_;  // the words with a bit set, first touches
  std::size_t touched_count_ = 0;
};

// A binary heap of T whose top is the greatest under `Compare`.
template <class T, class Compare>
struct BinaryHeap {
  std::vector<T> items;
  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  void clear() { items.clear(); }
  const T& top() const { return items.front(); }
  void push(T item) {
    items.push_back(item);
    std::push_heap(items.begin(), items.end(), Compare());
  }
  T pop() {
    std::pop_heap(items.begin(), items.end(), Compare());
    T item = items.back();
    items.pop_back();
    return item;
  }
};

// Trims items to its `limit` least, in ascending order. A small limit of
// many items selects them first and sorts only those.
template <class T>
void keep_least_sorted(std::vector<T>& items, std::size_t limit) {
  const std::size_t e = std::min(items.size(), limit);
  if (items.size() > 4 * e) {
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(e), items.end());
    items.resize(e);
  }
  std::sort(items.begin(), items.end());
  items.resize(e);
}

// A heap over Candidate order: std::greater gives the frontier (nearest on
// top), std::less the accepted set (farthest on top).
template <class Compare>
using CandidateHeap = BinaryHeap<Candidate, Compare>;

using MinHeap = CandidateHeap<std::greater<Candidate>>;
using MaxHeap = CandidateHeap<std::less<Candidate>>;

struct SearchWorkset {
  VisitedList visited;                   // the build's searches
  VisitedBits visited_bits;              // the layer searches of layer_search.h
  MinHeap frontier;                      // candidates still to expand, smallest first
  MaxHeap accepted;                      // best candidates found, worst on top
  std::vector<std::uint32_t> neighbors;  // entry points or neighbour ids being processed
  std::vector<Candidate> finalized;      // used while the result is produced
  std::vector<float> batch_distances;    // SQ8 distances of one batch of neighbours
  std::vector<std::uint32_t> scratch;    // second-hop lists of the filtered search
  std::vector<std::uint32_t> fresh;      // unvisited neighbours of one expansion
  std::vector<float> vector_scratch;     // a decoded vector

  // The `limit` nearest accepted candidates, ascending; empties `accepted`.
  void finalize(std::size_t limit, std::vector<std::pair<std::uint32_t, float>>& out);
};

// Lends the calling thread's workset for the lifetime of the guard. A second
// borrow on the same thread (a search started from inside a filter predicate)
// throws instead of corrupting the running search.
class WorksetGuard {
 public:
  WorksetGuard();
  ~WorksetGuard();
  WorksetGuard(const WorksetGuard&) = delete;
  WorksetGuard& operator=(const WorksetGuard&) = delete;
  SearchWorkset& operator*() const { return *ws_; }
  SearchWorkset* operator->() const { return ws_; }

 private:
  SearchWorkset* ws_;
};

}  // namespace ruvonex::vector::hnsw::query_buffers
