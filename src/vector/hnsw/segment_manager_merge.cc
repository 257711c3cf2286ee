// The segment manager's merging: the background merge's start and
// completion, and the synchronous merge of optimize.
#include <system_error>

#include "src/base/file.h"
#include "src/vector/hnsw/segment_manager.h"

namespace ruvonex::vector::hnsw::segment_manager {

using merge::PendingMergeCompletion;

// The result is empty for a lone segment, so callers take an empty optional as nothing to merge.
std::optional<merge::FrozenMergeInput> SegmentManager::current_frozen_merge_input() const {
  return merge::FrozenMergeInput::from_segments(current_->frozen());
}

bool SegmentManager::should_merge_input(const merge::FrozenMergeInput& input) const {
  return merge::should_merge_input(merge_policy_, input);
}

// A finished merge is applied first, which frees the single pending slot and lets the policy judge
// the list with the merged segment already in it.
void SegmentManager::finalize_published_frozen_change(MergeStart merge_start) {
  apply_pending_merge_if_ready();
  if (merge_start == MergeStart::Now) try_start_background_merge();
}

// The id advances only once the segment exists, so a constructor that throws uses up no number.
std::shared_ptr<const FrozenSegment> SegmentManager::create_merged_segment(HNSWIndex index) {
  auto segment = std::make_shared<const FrozenSegment>(std::move(index), next_segment_id_);
  ++next_segment_id_;
  return segment;
}

void SegmentManager::try_start_background_merge() {
  if (pending_merge_) return;
  auto input = current_frozen_merge_input();
  // Both refusals come before an id is taken, so a declined merge leaves next_segment_id_ as it
  // was.
  if (!input || !should_merge_input(*input)) return;
  // The id stays consumed whatever becomes of the merge.
  const std::uint64_t merged_id = next_segment_id_++;
  try {
    pending_merge_ = PendingMergeState::start(std::move(*input), merged_id, config_, pending_merge_dir_);
  } catch (const std::system_error&) {
    // No thread to be had: the manager goes on unmerged; a later change retries.
  }
}

// An empty answer means no merge was pending, and NotReady that one still runs and wait was false.
// Finished carries the number of sources replaced, which is zero when the merge gave no segment or
// its result was discarded.
std::optional<PendingMergeCompletion> SegmentManager::complete_pending_merge(bool wait) {
  if (!pending_merge_) return std::nullopt;
  if (!wait && !pending_merge_->is_finished()) return PendingMergeCompletion{PendingMergeCompletion::State::NotReady, {}};
  // The state leaves the member before the join, so the manager has no pending merge from here on,
  // whatever the outcome. The local copy still supplies the source ids and the directory for
  // publishing.
  PendingMergeState merge = std::move(*pending_merge_);
  pending_merge_.reset();
  PendingMergeState::Outcome outcome = merge.join();
  if (!outcome.segment) return PendingMergeCompletion{PendingMergeCompletion::State::Finished, {}};
  return publish_completed_pending_merge(merge, std::move(outcome));
}

// The sources must still head the frozen list in the same order; segments frozen since then lie
// behind them and are kept. With sources 0 and 1, merged id 2 and a list of 0, 1, 3, the new list
// is 2, 3 and the count returned is 2. If the list is only 3, the result is dropped and the
// generation stays.
PendingMergeCompletion SegmentManager::publish_completed_pending_merge(const PendingMergeState& merge,
                                                                       PendingMergeState::Outcome outcome) {
  const auto& sources = merge.source_segment_ids();
  const FrozenList& frozen = current_->frozen();
  // The size test comes first because the loop indexes the list up to the number of sources.
  bool prefix_matches = frozen.size() >= sources.size();
  for (std::size_t i = 0; prefix_matches && i < sources.size(); ++i) {
    prefix_matches = frozen[i]->id() == sources[i];
  }
  // What the merge wrote lies in its directory, unless another database
  // has since been made under that name: that one's files stay as they are.
  const bool wrote_here = outcome.wrote_file && merge.merge_dir_in_place();
  if (wrote_here) clear_pending_merge_meta();
  if (!prefix_matches) {
    if (wrote_here) base::try_remove_file(*merge.merge_dir() / segment_file_name(merge.merged_segment_id()));
    return {PendingMergeCompletion::State::Finished, {}};
  }
  ++generation_;
  FrozenList list;
  list.reserve(frozen.size() - sources.size() + 1);
  list.push_back(std::move(outcome.segment));
  list.insert(list.end(), frozen.begin() + static_cast<std::ptrdiff_t>(sources.size()), frozen.end());
  // The reference frozen points into the old current_, so the new list has to be complete before
  // this assignment.
  current_ = current_->clone_with_frozen(std::move(list), generation_);
  // A segment written to some other directory is not marked here, so the next save writes it to
  // its own. No checksum is set either; save takes it from the file.
  if (wrote_here && merge.merge_dir() == files_dir_) {
    files_on_disk_.insert(merge.merged_segment_id());
  }
  return {PendingMergeCompletion::State::Finished, sources.size()};
}

void SegmentManager::clear_pending_merge_meta() {
  if (pending_merge_dir_) base::try_remove_file(*pending_merge_dir_ / PENDING_MERGE_FILE);
}

// Rebuilds all frozen segments into one on the calling thread. Success moves the generation twice,
// for the take and the publish; a failed build also moves it twice, for the take and the restore.
std::optional<hnsw::merge::MergeStats> SegmentManager::merge_all_frozen() {
  drain_pending_merge();
  // Read after the drain, since applying the pending merge may leave just one segment.
  const auto input = current_frozen_merge_input();
  if (!input) return std::nullopt;
  ++generation_;
  // A copy of the list, which keeps the sources alive for the build and for restore while current_
  // holds none.
  const FrozenList taken = current_->frozen();
  current_ = current_->clone_with_frozen({}, generation_);
  const auto restore = [&] {
    ++generation_;
    current_ = current_->clone_with_frozen(taken, generation_);
  };
  std::optional<std::pair<HNSWIndex, std::chrono::nanoseconds>> built;
  std::size_t collected = 0;
  try {
    const CollectedVectors vectors = collect_from_segments(taken);
    collected = vectors.vectors.size();
    if (collected > 0) built.emplace(build_merged_index(config_, vectors));
  } catch (...) {
    restore();
    throw;
  }
  // Sources without a single vector count as nothing to merge, and the list goes back as it was.
  if (!built) {
    restore();
    return std::nullopt;
  }
  publish_frozen_segment(create_merged_segment(std::move(built->first)));
  hnsw::merge::MergeStats stats;
  stats.vectors_merged = collected;
  stats.segments_merged = input->source_count();
  // Both durations hold the time that the build reported; draining and collecting are not added.
  stats.join_set_insert_duration = built->second;
  stats.total_duration = built->second;
  stats.fast_path_inserts = collected;
  last_merge_stats_ = stats;
  return stats;
}

// The flush brings the mutable vectors into the merge: 100 frozen and 50 mutable give 150 vectors
// and 2 segments. If the flush starts a background merge that leaves one segment, the answer is
// zeros, although vectors were merged.
OptimizationStats SegmentManager::optimize() {
  flush();
  const auto stats = merge_all_frozen();
  if (!stats) return {};
  return {stats->vectors_merged, stats->segments_merged};
}

}  // namespace ruvonex::vector::hnsw::segment_manager
