// Working memory of the graph queries, reused from query to query so that a
// query allocates nothing per node it meets.
//
// NodeMarks is a set of node numbers, each with a value, that empties in
// constant time: an entry belongs to the set only while it carries the
// current generation. ScratchPool lends one Scratch per running query, so
// that queries may run concurrently under the store's shared lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ruvonex::vector::store::edge_store {

template <class Value>
class NodeMarks {
 public:
  // Empties the set and makes room for numbers below nodes.
  void reset(std::uint32_t nodes) {
    if (++generation_ == 0) {
      // After 2^32 resets old stamps could look current again.
      for (Entry& e : entries_) e.generation = 0;
      generation_ = 1;
    }
    if (entries_.size() < nodes) entries_.resize(nodes);
  }

  bool contains(std::uint32_t node) const { return entries_[node].generation == generation_; }

  // Adds node with value and returns true; false, value unchanged, when it
  // is in the set already.
  bool insert(std::uint32_t node, const Value& value) {
    Entry& e = entries_[node];
    if (e.generation == generation_) return false;
    e.generation = generation_;
    e.value = value;
    return true;
  }

  // The value of a node in the set.
  const Value& value(std::uint32_t node) const { return entries_[node].value; }

 private:
  struct Entry {
    std::uint32_t generation = 0;
    Value value{};
  };
  std::vector<Entry> entries_;  // indexed by node number
  std::uint32_t generation_ = 0;
};

// How a node was first reached by the search from a path's start.
struct Reached {
  std::uint32_t depth;
  std::uint32_t parent;  // the first discoverer; unused at depth 0
};

struct Scratch {
  NodeMarks<std::uint32_t> seen;       // traversals: node → depth; path search: node → distance to the end
  NodeMarks<Reached> forward;          // path search from the start
  NodeMarks<std::uint32_t> later;      // path search: node → parent beyond the meeting level
  std::vector<std::uint32_t> queue;    // node numbers
  std::vector<std::uint32_t> level;
  std::vector<std::uint32_t> next;
};

class ScratchPool {
 public:
  // A Scratch lent for the life of the lease.
  class Lease {
   public:
    explicit Lease(ScratchPool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Scratch& operator*() const { return *scratch_; }
    Scratch* operator->() const { return scratch_.get(); }

   private:
    ScratchPool& pool_;
    std::unique_ptr<Scratch> scratch_;
  };

  ScratchPool() = default;
  // The scratch is only working memory: a copied or moved store starts
  // with an empty pool.
  ScratchPool(const ScratchPool&) {}
  ScratchPool& operator=(const ScratchPool&) { return *this; }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Scratch>> idle_;  // Guarded by lock_
};

}  // namespace ruvonex::vector::store::edge_store
