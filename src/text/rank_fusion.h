// Weighted reciprocal rank fusion of a vector ranking and a text ranking.
//
// Every id earns, from each list that holds it, the list's weight divided by
// rrf_k plus its 1-based rank in that list: alpha for the vector list, and
// 1 − alpha for the text list, with alpha clamped to [0, 1] (a NaN alpha
// stays NaN and makes every fused score NaN). Only ranks count; distances
// and BM25 scores never enter the fused score. An id listed twice in one
// list earns both contributions. rrf_k + rank saturates at the largest
// 64-bit value instead of wrapping.
//
// The result is best first (descending IEEE 754 total order, so NaN never
// breaks the sort) and at most `limit` long. Ids with equal fused scores
// keep the order in which they were first met: the vector list first, then
// the text list. Neither function fails; both take the lists by value and
// move the ids into the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruvonex::text {

// (id, distance): nearest first.
using VectorCandidate = std::pair<std::string, float>;
// (id, BM25 score): best first.
using TextCandidate = std::pair<std::string, float>;
// (id, fused score): higher is better.
using FusedPair = std::pair<std::string, float>;

struct HybridResult {
  std::string id;
  float score = 0.0f;                   // fused score; higher is better
  std::optional<float> keyword_score;   // BM25 score; absent when not in the text list
  std::optional<float> semantic_score;  // distance; absent when not in the vector list
};

std::vector<FusedPair> weighted_reciprocal_rank_fusion(std::vector<VectorCandidate> vector_results,
                                                       std::vector<TextCandidate> text_results,
                                                       std::uint64_t limit, std::uint64_t rrf_k,
                                                       float alpha);

// As above, and each result also carries the id's own score from each list
// (from its later occurrence when an id is listed twice).
std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    std::vector<VectorCandidate> vector_results, std::vector<TextCandidate> text_results,
    std::uint64_t limit, std::uint64_t rrf_k, float alpha);

}  // namespace ruvonex::text
