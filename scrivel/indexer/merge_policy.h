// Merge policies: which segments of an index should be merged together.
// A policy only reads segment records; it never changes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scrivel/index/index_meta.h"

namespace scrivel::indexer {

// The segments proposed for one merge.
struct MergeCandidate {
  std::vector<index::SegmentId> segment_ids;
  friend bool operator==(const MergeCandidate&, const MergeCandidate&) = default;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  // Possibly empty; the caller turns each candidate into one merge.
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const = 0;
  virtual std::string debug() const = 0;
};

struct LogMergePolicyOptions {
  // A level is proposed once it holds this many segments.
  std::size_t min_num_segments = 8;
  // Segments with more live documents are never merged.
  std::size_t max_docs_before_merge = 10'000'000;
  // Smaller live counts count as this when levels are formed.
  std::uint32_t min_layer_size = 10'000;
  // Width of a level on the log2 scale of live counts.
  double level_log_size = 0.75;
  // A level is also proposed when one of its segments has a strictly
  // higher ratio of deleted documents.
  float del_docs_ratio_before_merge = 1.0f;
};

// Sorts segments by size, groups them into levels of similar size on a log2
// scale and proposes every level that holds enough segments (or a segment
// with too many deleted documents). Larger levels come first.
class LogMergePolicy final : public MergePolicy {
 public:
  explicit LogMergePolicy(LogMergePolicyOptions options = {}) : options_(options) {}

  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const override;
  // LogMergePolicy { min_num_segments: 8, ..., del_docs_ratio_before_merge: 1.0 }
  std::string debug() const override;
  const LogMergePolicyOptions& options() const { return options_; }

 private:
  const LogMergePolicyOptions options_;
};

}  // namespace scrivel::indexer
