/*
 * Picks merge candidates in three passes: drop segments with too many live documents, cut the
 * sorted rest into levels by the log2 of their live count, then keep the levels that are long
 * enough or hold a segment with too many deletions. The passes share pointers into the caller's
 * vector, which are used only during the call.
 */
#include "scrivel/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "scrivel/common/debug_text.h"

namespace scrivel::indexer {

namespace {

// Unsigned subtraction: relies on the deleted count not exceeding max_doc.
std::uint32_t live_docs(const index::SegmentMeta& meta) { return meta.max_doc() - meta.num_deleted_docs(); }

float deleted_ratio(const index::SegmentMeta& meta) {
  // Avoids 0/0, whose NaN would compare false against every bound.
  if (meta.max_doc() == 0) return 0.0f;
  return static_cast<float>(meta.num_deleted_docs()) / static_cast<float>(meta.max_doc());
}

}  // namespace

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<index::SegmentMeta>& segments) const {
  std::vector<const index::SegmentMeta*> sorted;
  for (const auto& meta : segments) {
    if (live_docs(meta) <= options_.max_docs_before_merge) sorted.push_back(&meta);
  }
  // Sorted by max_doc, deleted documents included, while the size that
  // places a segment in a level is its live count: a segment with many
  // deletions can come first yet open a small level.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->max_doc() > b->max_doc(); });

  std::vector<std::vector<const index::SegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  for (const auto* meta : sorted) {
    const double size = static_cast<double>(std::max(live_docs(*meta), options_.min_layer_size));
    const double log_size = std::log2(size);
    // The bound hangs on the segment that opened the level, not on the previous one. With width
    // 0.75, 20,000 (14.29) admits 12,000 (13.55), while 11,000 (13.43) falls below 13.54 and opens
    // the next level.
    if (levels.empty() || log_size < current - options_.level_log_size) {
      current = log_size;
      levels.emplace_back();
    }
    levels.back().push_back(meta);
  }

  std::vector<MergeCandidate> candidates;
  for (const auto& level : levels) {
    const bool has_too_many_deletes = std::any_of(level.begin(), level.end(), [&](const auto* meta) {
      return deleted_ratio(*meta) > options_.del_docs_ratio_before_merge;
    });
    // Too many deletions override the minimum length, so a candidate may hold a single segment.
    if (level.size() < options_.min_num_segments && !has_too_many_deletes) continue;
    MergeCandidate candidate;
    for (const auto* meta : level) candidate.segment_ids.push_back(meta->id());
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::string LogMergePolicy::debug() const {
  return "LogMergePolicy { min_num_segments: " + std::to_string(options_.min_num_segments) +
         ", max_docs_before_merge: " + std::to_string(options_.max_docs_before_merge) +
         ", min_layer_size: " + std::to_string(options_.min_layer_size) +
         ", level_log_size: " + common::debug_f64(options_.level_log_size) +
         ", del_docs_ratio_before_merge: " + common::debug_f32(options_.del_docs_ratio_before_merge) + " }";
}

}  // namespace scrivel::indexer
