#include "src/vector/sparse/index.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace ruvonex::vector::sparse::index {

namespace {

// Heap order of the selection: a NaN score is greater than every number and
// equal to any other NaN; equal scores are ordered by slot.
bool weaker(const SlotScore& a, const SlotScore& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score < b.score;
  return a.slot < b.slot;
}

// Maps a float to an integer whose signed order is the IEEE 754 total order.
std::int32_t total_order_key(float value) {
  const std::int32_t x = std::bit_cast<std::int32_t>(value);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}

}  // namespace

std::vector<SlotScore> top_k_from_scores(std::vector<SlotScore> scores, std::uint64_t k) {
  if (k == 0) return {};
  std::vector<SlotScore> kept;
  if (scores.size() <= k) {
    kept = std::move(scores);
  } else {
    // The heap's head is its weakest entry, dropped whenever k are exceeded.
    const auto stronger = [](const SlotScore& a, const SlotScore& b) { return weaker(b, a); };
    kept.reserve(static_cast<std::size_t>(k) + 1);
    for (const SlotScore& s : scores) {
      kept.push_back(s);
      std::push_heap(kept.begin(), kept.end(), stronger);
      if (kept.size() > k) {
        std::pop_heap(kept.begin(), kept.end(), stronger);
        kept.pop_back();
      }
    }
  }
  std::sort(kept.begin(), kept.end(), [](const SlotScore& a, const SlotScore& b) {
    const std::int32_t ka = total_order_key(a.score);
    const std::int32_t kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.slot < b.slot;
  });
  return kept;
}

void SparseIndex::insert(std::uint32_t slot, const SparseVector& v) {
  remove(slot);
  const auto dims = v.indices();
  const auto weights = v.values();
  const std::size_t n = std::min(dims.size(), weights.size());
  for (std::size_t i = 0; i < n; ++i) {
    postings_[dims[i]].elements.push_back(PostingElement{slot, weights[i]});
  }
  vectors_.insert_or_assign(slot, v);
  len_ = vectors_.size();
}

void SparseIndex::remove(std::uint32_t slot) {
  auto node = vectors_.extract(slot);
  if (node.empty()) return;
  for (std::uint32_t dim : node.mapped().indices()) {
    auto it = postings_.find(dim);
    if (it == postings_.end()) continue;
    std::erase_if(it->second.elements, [slot](const PostingElement& e) { return e.id == slot; });
    if (it->second.elements.empty()) postings_.erase(it);
  }
  len_ = vectors_.size();
}

void SparseIndex::remap_slot(std::uint32_t old_slot, std::uint32_t new_slot) {
  if (old_slot == new_slot || !vectors_.contains(old_slot)) return;
  // Two vectors under one slot would leave two posting elements for it in a
  // shared dimension; the slot's previous vector gives way, as in insert.
  remove(new_slot);
  auto node = vectors_.extract(old_slot);
  for (std::uint32_t dim : node.mapped().indices()) {
    auto it = postings_.find(dim);
    if (it == postings_.end()) continue;
    for (PostingElement& e : it->second.elements) {
      if (e.id == old_slot) e.id = new_slot;
    }
  }
  node.key() = new_slot;
  vectors_.insert(std::move(node));
  len_ = vectors_.size();
}

void SparseIndex::compact(const std::unordered_map<std::uint32_t, std::uint32_t>& old_to_new) {
  for (auto it = postings_.begin(); it != postings_.end();) {
    auto& elements = it->second.elements;
    std::size_t out = 0;
    for (const PostingElement& e : elements) {
      auto mapped = old_to_new.find(e.id);
      if (mapped != old_to_new.end()) elements[out++] = PostingElement{mapped->second, e.weight};
    }
    elements.resize(out);
    it = elements.empty() ? postings_.erase(it) : std::next(it);
  }
  std::unordered_map<std::uint32_t, SparseVector> renumbered;
  renumbered.reserve(vectors_.size());
  for (auto& [slot, v] : vectors_) {
    auto mapped = old_to_new.find(slot);
    if (mapped != old_to_new.end()) renumbered.insert_or_assign(mapped->second, std::move(v));
  }
  vectors_ = std::move(renumbered);
  len_ = vectors_.size();
}

const SparseVector* SparseIndex::get(std::uint32_t slot) const {
  auto it = vectors_.find(slot);
  return it == vectors_.end() ? nullptr : &it->second;
}

}  // namespace ruvonex::vector::sparse::index
