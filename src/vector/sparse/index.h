// The inverted index over the sparse vectors of a store, keyed by record slot,
// with dot-product top-k search.
//
// Invariants kept by every operation: for every stored slot s and every
// position of its vector, the posting list of that dimension holds exactly
// one element with id s and the same weight, and no other elements exist; no
// posting list is left empty by insert or remove; len() equals the number of
// stored vectors. (A loaded index takes its posting lists as stored.)
//
// The index has no lock of its own: its owner serializes writers against
// readers. It never sees record ids.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "src/vector/sparse/score_accumulator.h"
#include "src/vector/sparse/sparse_vector.h"

namespace ruvonex::vector::sparse::index {

struct PostingElement {
  std::uint32_t id;  // slot of a record with a weight in this dimension
  float weight;

  bool operator==(const PostingElement&) const = default;
};

// The slots with a weight in one dimension, in insertion order.
struct PostingList {
  std::vector<PostingElement> elements;
};

// The k best of a list of distinct-slot scores, best first.
//
// Selection keeps the k greatest (score, slot) pairs, where a NaN score counts
// as greater than every number and equal to another NaN, and at a tie on the
// cut-off score the higher slots survive. The survivors are then ordered by
// score, descending, in the IEEE 754 total order (a positive NaN before +inf,
// a negative NaN last, +0 before -0), equal scores by ascending slot.
std::vector<SlotScore> top_k_from_scores(std::vector<SlotScore> scores, std::uint64_t k);

class SparseIndex {
 public:
  SparseIndex() = default;

  // Stores v for slot, replacing any vector the slot had (its posting
  // elements go with it), and appends one posting element per dimension.
  void insert(std::uint32_t slot, const SparseVector& v);

  // Drops the slot's vector and its posting elements; posting lists left
  // empty are dropped. A slot without a vector changes nothing.
  void remove(std::uint32_t slot);

  // Moves the vector of old_slot, with its posting elements, to new_slot.
  // Any vector new_slot already had is removed first. Nothing happens when
  // old_slot has no vector or the two slots are equal.
  void remap_slot(std::uint32_t old_slot, std::uint32_t new_slot);

  // Renumbers slots after compaction: posting elements and vectors whose slot
  // is a key of old_to_new take the mapped slot and keep their place; all
  // others are dropped, as are posting lists left empty. old_to_new must be
  // injective.
  void compact(const std::unordered_map<std::uint32_t, std::uint32_t>& old_to_new);

  // The slot's vector, or nullptr; valid until the next change of the index.
  const SparseVector* get(std::uint32_t slot) const;
  std::uint64_t len() const noexcept { return len_; }

  // The k slots with the greatest dot product with the query, best first
  // (order of top_k_from_scores). Every slot that shares a dimension with
  // the query is a candidate, also at a score of 0 or below; a slot's terms
  // are summed in ascending dimension order. Empty when k is 0.
  std::vector<SlotScore> search(const SparseVector& query, std::uint64_t k) const {
    return search_with_filter(query, k, [](std::uint32_t) { return true; });
  }

  // As search, but posting elements whose slot fails admits(slot) are skipped
  // while scoring, so the k best admitted slots come back. For a filter that
  // is known as a slot set.
  template <class SlotPredicate>
  std::vector<SlotScore> search_with_filter(const SparseVector& query, std::uint64_t k,
                                            SlotPredicate&& admits) const;

  // The over-fetch for a filter that must be tested record by record: takes
  // search(query, 4 × k) and keeps, in order, the candidates that pass
  // admits(slot), stopping at k. Fewer than k come back when fewer of the
  // 4 × k candidates pass, even if other admitted slots exist.
  template <class SlotPredicate>
  std::vector<SlotScore> search_post_filter(const SparseVector& query, std::uint64_t k,
                                            SlotPredicate&& admits) const;

  // The stored form: the compact field encoding of postings, vectors and len,
  // each map walked in its own order. Cannot fail.
  std::vector<std::uint8_t> to_bytes() const;

  // Reads the stored form. Throws StoreError "SparseIndex deserialize: {}"
  // with the decoding fault, or "Corrupted SparseIndex: vector at slot {} has
  // mismatched lengths" / "... has unsorted indices" / "... has non-finite
  // weight" for the first bad vector. len() becomes the number of vectors
  // read, whatever the stored len said; posting lists are taken as stored.
  static SparseIndex from_bytes(std::span<const std::uint8_t> bytes);

  // Read access for diagnostics and tests.
  const std::unordered_map<std::uint32_t, PostingList>& postings() const noexcept {
    return postings_;
  }
  const std::unordered_map<std::uint32_t, SparseVector>& vectors() const noexcept {
    return vectors_;
  }

 private:
  std::unordered_map<std::uint32_t, PostingList> postings_;  // dimension → slots
  std::unordered_map<std::uint32_t, SparseVector> vectors_;  // slot → its vector
  std::uint64_t len_ = 0;                                    // vectors_.size()
};

template <class SlotPredicate>
std::vector<SlotScore> SparseIndex::search_with_filter(const SparseVector& query,
                                                       std::uint64_t k,
                                                       SlotPredicate&& admits) const {
  if (k == 0 || vectors_.empty()) return {};
  const auto dims = query.indices();
  const auto weights = query.values();
  std::size_t touched = 0;
  for (std::uint32_t dim : dims) {
    auto it = postings_.find(dim);
    if (it != postings_.end()) touched += it->second.elements.size();
  }
  ScoreAccumulator scores(touched);
  for (std::size_t i = 0; i < dims.size(); ++i) {
    auto it = postings_.find(dims[i]);
    if (it == postings_.end()) continue;
    const float w = weights[i];
    for (const PostingElement& e : it->second.elements) {
      if (admits(e.id)) scores.add(e.id, e.weight * w);
    }
  }
  return top_k_from_scores(std::move(scores).take(), k);
}

template <class SlotPredicate>
std::vector<SlotScore> SparseIndex::search_post_filter(const SparseVector& query,
                                                       std::uint64_t k,
                                                       SlotPredicate&& admits) const {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t fetch = k > MAX / 4 ? MAX : 4 * k;
  std::vector<SlotScore> candidates = search(query, fetch);
  std::vector<SlotScore> kept;
  kept.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, candidates.size())));
  for (const SlotScore& c : candidates) {
    if (kept.size() >= k) break;
    if (admits(c.slot)) kept.push_back(c);
  }
  return kept;
}

}  // namespace ruvonex::vector::sparse::index
