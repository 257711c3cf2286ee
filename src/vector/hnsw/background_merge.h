// Merging frozen segments: collecting their vectors, rebuilding one graph, and
// the background merge thread of a segment manager.
//
// A merge is a rebuild: the vectors and record slots of the sources are
// collected in list order and one graph is built from them in parallel, then
// reordered for cache locality. Slots stay with their vectors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/file.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/merge_policy.h"
#include "src/vector/hnsw/segment_config.h"

namespace ruvonex::vector::hnsw::segment_manager {

// Vectors borrowed from frozen segments (valid while those live) with the
// record slot of each.
struct CollectedVectors {
  std::vector<std::span<const float>> vectors;
  std::vector<std::uint32_t> slots;
};

// Throws HNSWError (Internal) for a segment holding SQ8 codes, which keeps no
// full-precision vector to lend.
CollectedVectors collect_from_segments(const FrozenList& segments);

// The merged graph (node i holds vectors[i] with slot slots[i], then
// reordered) and the time the build took. Throws the build's HNSWError.
std::pair<index::HNSWIndex, std::chrono::nanoseconds> build_merged_index(const SegmentConfig& config,
                                                                          const CollectedVectors& input);

struct MergeJob;

// A running or finished background merge. Destroying or overwriting it
// cancels the merge and joins its thread. A cancelled merge stops within a
// few hundred inserts of its build, in its reordering or between pieces of
// its segment file, and removes what it wrote of that file; once cancelled
// it writes no merge record. A merge whose record was written before the
// cancellation had finished on disk, and its files stay for the next load.
class PendingMergeState {
 public:
  // Starts the merge of `input` into a segment with id `merged_id` on a new
  // thread. With a directory, the thread writes the merged segment's file and
  // then "pending_merge.meta" there (their failures are dropped). Throws
  // std::system_error when no thread can be started.
  static PendingMergeState start(merge::FrozenMergeInput input, std::uint64_t merged_id,
                                 const SegmentConfig& config, std::optional<std::filesystem::path> dir);

  PendingMergeState(PendingMergeState&& other) noexcept;
  PendingMergeState& operator=(PendingMergeState&& other) noexcept;
  ~PendingMergeState();

  bool is_finished() const;
  struct Outcome {
    std::shared_ptr<const segment::FrozenSegment> segment;  // none when the merge failed
    bool wrote_file = false;                                // its segment file was written
  };
  // Waits for the thread to end.
  Outcome join();

  const std::vector<std::uint64_t>& source_segment_ids() const { return source_segment_ids_; }
  std::uint64_t merged_segment_id() const { return merged_segment_id_; }
  // The directory the thread writes into.
  const std::optional<std::filesystem::path>& merge_dir() const { return dir_; }
  // Whether merge_dir() still names the directory it named at the start.
  // The thread writes nothing into, and removes nothing from, one made
  // since under that name.
  bool merge_dir_in_place() const;

 private:
  PendingMergeState() = default;
  void cancel_and_join() noexcept;

  std::shared_ptr<MergeJob> job_;  // shared with the thread
  std::thread handle_;
  std::vector<std::uint64_t> source_segment_ids_;
  std::uint64_t merged_segment_id_ = 0;
  std::optional<std::filesystem::path> dir_;
  std::optional<base::PathIdentity> dir_identity_;  // dir_ when the merge started
};

}  // namespace ruvonex::vector::hnsw::segment_manager
