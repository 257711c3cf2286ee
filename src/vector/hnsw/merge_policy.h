// When frozen segments are merged, and the value types of merging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "src/vector/hnsw/segment.h"

namespace ruvonex::vector {

// The answer of the engine's optimize.
struct OptimizationStats {
  std::size_t vectors_reordered = 0;  // vectors placed in the merged segment; 0 when none
  std::size_t segments_merged = 0;    // source segments of that merge
};

}  // namespace ruvonex::vector

namespace ruvonex::vector::hnsw::merge {

// Carried with the policy; no merge reads it, and the manifest does not hold it.
struct MergeConfig {
  std::size_t min_coverage = 2;
  std::optional<std::size_t> fast_ef;
  bool parallel_join_set = true;
};

// What the last synchronous merge did. A merge is a full rebuild, so the
// whole build counts as insert time and every insert as a fast-path insert.
struct MergeStats {
  std::size_t vectors_merged = 0;
  std::size_t segments_merged = 0;
  std::size_t join_set_size = 0;
  std::chrono::nanoseconds join_set_duration{0};
  std::chrono::nanoseconds join_set_insert_duration{0};
  std::chrono::nanoseconds remaining_insert_duration{0};
  std::chrono::nanoseconds total_duration{0};
  std::size_t fast_path_inserts = 0;
  std::size_t fallback_inserts = 0;
};

}  // namespace ruvonex::vector::hnsw::merge

namespace ruvonex::vector::hnsw::segment_manager {

using FrozenList = std::vector<std::shared_ptr<const segment::FrozenSegment>>;

namespace merge {

struct MergePolicy {
  std::size_t min_segments = 2;         // a background merge needs this many frozen segments
  std::size_t max_segments = 8;         // from this many on, a merge always starts
  std::size_t min_vectors = 1000;       // with min_segments, merge once they hold this many vectors
  float size_ratio_threshold = 4.0f;    // else merge when largest / smallest exceeds this
  hnsw::merge::MergeConfig merge_config;
  bool enabled = true;                  // kept in the manifest; no decision reads it
};

// All frozen segments of a list, as the input of one merge.
struct FrozenMergeInput {
  std::vector<std::uint64_t> source_segment_ids;
  FrozenList segments;
  std::size_t total_vectors = 0;

  // Nothing for fewer than two segments.
  static std::optional<FrozenMergeInput> from_segments(const FrozenList& segments);
  std::size_t source_count() const { return segments.size(); }
  // (smallest, largest) node count.
  std::optional<std::pair<std::size_t, std::size_t>> size_bounds() const;
};

bool should_merge_input(const MergePolicy& policy, const FrozenMergeInput& input);

// The answer of completing a pending merge.
struct PendingMergeCompletion {
  enum class State { NotReady, Finished };
  State state = State::NotReady;
  // Finished: the number of source segments the merged one replaced, or
  // nothing when the merge failed or was discarded.
  std::optional<std::size_t> replaced;
};

}  // namespace merge
}  // namespace ruvonex::vector::hnsw::segment_manager
