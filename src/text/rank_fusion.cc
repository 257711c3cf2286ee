/*
 * Merges two ranked lists into one by adding up rank-based shares per id. Both public functions
 * own their lists by value and pass them by reference to fuse, which returns sorted entries that
 * point at the id strings inside those lists. The lists must therefore stay unresized until the
 * ids have been moved into the result.
 */
#include "src/text/rank_fusion.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "src/vector/store/result_order.h"

namespace ruvonex::text {
namespace {

// One distinct id. The id itself stays in the input list until the result
// is built, so the map can key on views of it without copying.
struct Entry {
  std::string* id;  // first occurrence, in one of the input lists
  float score = 0.0f;
  std::optional<float> keyword_score;
  std::optional<float> semantic_score;
};

// rank starts at 1, so the divisor is never 0, even when rrf_k is 0. With rrf_k 60, rank 1 and
// weight 0.5 the share is 1/61 · 0.5, about 0.0082.
float contribution(std::uint64_t rrf_k, std::uint64_t rank, float weight) {
  const std::uint64_t d =
      rrf_k > std::numeric_limits<std::uint64_t>::max() - rank ? std::numeric_limits<std::uint64_t>::max()
                                                               : rrf_k + rank;
  return (1.0f / static_cast<float>(d)) * weight;
}

// Accumulates both lists into distinct entries, in order of first meeting,
// and sorts them best first.
std::vector<Entry> fuse(std::vector<VectorCandidate>& vector_results,
                        std::vector<TextCandidate>& text_results, std::uint64_t rrf_k, float alpha) {
  // A NaN fails both comparisons and so passes through unclamped.
  float a = alpha;
  if (a < 0.0f) a = 0.0f;
  if (a > 1.0f) a = 1.0f;
  const float b = 1.0f - a;

  std::vector<Entry> entries;
  entries.reserve(vector_results.size() + text_results.size());
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(vector_results.size() + text_results.size());

  auto entry_for = [&](std::string& id) -> Entry& {
    // The map's keys view the caller's strings. The map is gone when fuse returns, before the
    // callers move any id out.
    auto [it, inserted] = index_of.try_emplace(std::string_view(id), entries.size());
    if (inserted) entries.push_back(Entry{&id, 0.0f, std::nullopt, std::nullopt});
    return entries[it->second];
  };

  std::uint64_t rank = 0;
  for (auto& [id, distance] : vector_results) {
    Entry& entry = entry_for(id);
    entry.semantic_score = distance;
    entry.score += contribution(rrf_k, ++rank, a);
  }
  // Ranks restart for the text list, so its best hit also counts as rank 1.
  rank = 0;
  for (auto& [id, bm25] : text_results) {
    Entry& entry = entry_for(id);
    entry.keyword_score = bm25;
    entry.score += contribution(rrf_k, ++rank, b);
  }

  // The swapped arguments give descending order, and the stable sort leaves equal scores in order
  // of first meeting.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return vector::store::total_order_less(y.score, x.score);
  });
  return entries;
}

// Compares in 64 bits before narrowing, so a huge limit cannot be truncated where size_t is
// smaller.
std::size_t kept(std::size_t size, std::uint64_t limit) {
  return limit < size ? static_cast<std::size_t>(limit) : size;
}

}  // namespace

std::vector<FusedPair> weighted_reciprocal_rank_fusion(std::vector<VectorCandidate> vector_results,
                                                       std::vector<TextCandidate> text_results,
                                                       std::uint64_t limit, std::uint64_t rrf_k,
                                                       float alpha) {
  std::vector<Entry> entries = fuse(vector_results, text_results, rrf_k, alpha);
  std::vector<FusedPair> fused;
  fused.reserve(kept(entries.size(), limit));
  for (std::size_t i = 0; i < kept(entries.size(), limit); ++i) {
    // Each entry points at a different string, so no id is moved from twice.
    fused.emplace_back(std::move(*entries[i].id), entries[i].score);
  }
  return fused;
}

std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    std::vector<VectorCandidate> vector_results, std::vector<TextCandidate> text_results,
    std::uint64_t limit, std::uint64_t rrf_k, float alpha) {
  std::vector<Entry> entries = fuse(vector_results, text_results, rrf_k, alpha);
  std::vector<HybridResult> fused;
  fused.reserve(kept(entries.size(), limit));
  for (std::size_t i = 0; i < kept(entries.size(), limit); ++i) {
    Entry& e = entries[i];
    fused.push_back(HybridResult{std::move(*e.id), e.score, e.keyword_score, e.semantic_score});
  }
  return fused;
}

}  // namespace ruvonex::text
