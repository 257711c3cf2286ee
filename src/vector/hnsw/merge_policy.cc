/*
 * Decides whether a set of frozen segments is worth merging: from_segments captures the list with
 * its ids and vector total, and should_merge_input tests the count first, then the total, then the
 * spread of sizes.
 */
#include "src/vector/hnsw/merge_policy.h"

#include <algorithm>

namespace ruvonex::vector::hnsw::segment_manager::merge {

std::optional<FrozenMergeInput> FrozenMergeInput::from_segments(const FrozenList& segments) {
  if (segments.size() < 2) return std::nullopt;
  FrozenMergeInput input;
  input.segments = segments;
  for (const auto& s : segments) {
    input.source_segment_ids.push_back(s->id());
    input.total_vectors += s->len();
  }
  return input;
}

std::optional<std::pair<std::size_t, std::size_t>> FrozenMergeInput::size_bounds() const {
  if (segments.empty()) return std::nullopt;
  std::size_t lo = segments.front()->len();
  std::size_t hi = lo;
  for (const auto& s : segments) {
    lo = std::min(lo, s->len());
    hi = std::max(hi, s->len());
  }
  return std::pair{lo, hi};
}

bool should_merge_input(const MergePolicy& policy, const FrozenMergeInput& input) {
  const std::size_t count = input.source_count();
  if (count >= policy.max_segments) return true;
  if (count < policy.min_segments) return false;
  if (input.total_vectors >= policy.min_vectors) return true;
  const auto bounds = input.size_bounds();
  if (!bounds) return false;
  // With the default policy, two segments of 100 and 500 vectors give 5.0 and merge, while 100 and
  // 400 give exactly 4.0 and do not. An empty smallest segment counts as 1, so nothing divides by
  // zero.
  const float ratio = static_cast<float>(bounds->second) / static_cast<float>(std::max<std::size_t>(bounds->first, 1));
  return ratio > policy.size_ratio_threshold;
}

}  // namespace ruvonex::vector::hnsw::segment_manager::merge
