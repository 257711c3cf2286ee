// Per-thread working memory of the layer searches.
//
// A search borrows its thread's workset for its whole run, so that once a
// thread has warmed up a query allocates nothing: the heaps and lists keep
// their capacity and the visited set is reset by a generation counter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "src/vector/hnsw/types.h"

namespace ruvonex::vector::hnsw::query_buffers {

using types::Candidate;

// Generation-stamped visited set over node ids.
class VisitedList {
 public:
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
      std::fill(visited_.begin(), visited_.end(), 0u);
      generation_ = 1;
    }
  }
  // Marks every id and writes those unvisited before to out, in order;
  // returns how many. Every id must lie below reserve_ids' bound. Branch
  // free: whether a neighbour was seen is a coin toss to the predictor.
  std::size_t mark_unvisited(std::span<const std::uint32_t> ids, std::uint32_t* out) {
    std::uint32_t* stamps = visited_.data();
    const std::uint32_t generation = generation_;
    std::size_t count = 0;
    for (const std::uint32_t id : ids) {
      out[count] = id;
      count += stamps[id] != generation;
      stamps[id] = generation;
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
  std::vector<std::uint32_t> visited_;
  std::uint32_t generation_ = 1;
};

// A binary heap over Candidate order whose top is the greatest under
// `Compare`: std::greater gives the frontier (nearest on top), std::less the
// accepted set (farthest on top).
template <class Compare>
struct CandidateHeap {
  std::vector<Candidate> items;
  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  void clear() { items.clear(); }
  const Candidate& top() const { return items.front(); }
  void push(Candidate c) {
    items.push_back(c);
    std::push_heap(items.begin(), items.end(), Compare());
  }
  Candidate pop() {
    std::pop_heap(items.begin(), items.end(), Compare());
    Candidate c = items.back();
    items.pop_back();
    return c;
  }
};

using MinHeap = CandidateHeap<std::greater<Candidate>>;
using MaxHeap = CandidateHeap<std::less<Candidate>>;

struct SearchWorkset {
  VisitedList visited;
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
