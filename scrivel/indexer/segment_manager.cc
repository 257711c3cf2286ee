/*
 * Tracks segments in two registers, uncommitted and committed, behind one reader-writer lock. New
 * segments enter the uncommitted register, and a commit replaces the contents of both. A merge
 * takes entries out with start_merge, runs without the lock, and comes back through end_merge,
 * which must find its sources again because the registers may have changed meanwhile.
 */
#include "scrivel/indexer/segment_manager.h"

#include <mutex>

#include "scrivel/common/panic.h"
#include "scrivel/error/error.h"

namespace scrivel::indexer {

using error::ScrivelError;

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mutex_);
  uncommitted_.add_segment_entry(std::move(entry));
}

// Both registers are read under one lock, so a concurrent commit cannot make a segment show up
// twice or not at all.
std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<SegmentEntry> entries = uncommitted_.segment_entries();
  for (auto& entry : committed_.segment_entries()) entries.push_back(std::move(entry));
  return entries;
}

// The list must name everything to keep: with A and B committed and C uncommitted, committing A
// and C forgets B and leaves nothing uncommitted.
void SegmentManager::commit(std::vector<SegmentEntry> segment_entries) {
  std::unique_lock lock(mutex_);
  committed_.clear();
  uncommitted_.clear();
  for (auto& entry : segment_entries) committed_.add_segment_entry(std::move(entry));
}

std::vector<index::SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    // Removal needs the exclusive lock, and this scope has to end before the shared lock is taken
    // on the same mutex.
    std::unique_lock lock(mutex_);
    committed_.remove_empty_segments();
  }
  std::shared_lock lock(mutex_);
  return committed_.segment_metas();
}

std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>> SegmentManager::get_mergeable_segments(
    const std::set<index::SegmentId>& in_merge_segment_ids) const {
  // Committed comes first in the pair. The two lists stay apart because start_merge refuses a mix
  // of them.
  std::shared_lock lock(mutex_);
  return {committed_.get_mergeable_segments(in_merge_segment_ids),
          uncommitted_.get_mergeable_segments(in_merge_segment_ids)};
}

// Leaves the registers unchanged; the entries come back in the order of segment_ids.
std::vector<SegmentEntry> SegmentManager::start_merge(const std::vector<index::SegmentId>& segment_ids) const {
  std::shared_lock lock(mutex_);
  const SegmentRegister* source = nullptr;
  if (uncommitted_.contains_all(segment_ids)) {
    source = &uncommitted_;
  } else if (committed_.contains_all(segment_ids)) {
    source = &committed_;
  } else {
    throw ScrivelError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed.");
  }
  std::vector<SegmentEntry> entries;
  for (const auto& id : segment_ids) {
    auto entry = source->get(id);
    if (!entry) common::panic("Segment id not found {}. Should never happen because of the contains all if-block.");
    entries.push_back(std::move(*entry));
  }
  return entries;
}

SegmentsStatus SegmentManager::end_merge(const std::vector<index::SegmentId>& before_merge_segment_ids,
                                         std::optional<SegmentEntry> after_merge_segment_entry) {
  std::unique_lock lock(mutex_);
  SegmentsStatus status;
  // The register is looked up afresh: sources that were uncommitted at start_merge may have been
  // committed since, and the result must then join the committed ones.
  if (uncommitted_.contains_all(before_merge_segment_ids)) {
    status = SegmentsStatus::Uncommitted;
  } else if (committed_.contains_all(before_merge_segment_ids)) {
    status = SegmentsStatus::Committed;
  } else {
    // Thrown before anything is removed, so both registers stay as they were.
    throw ScrivelError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
        "and can happen after a rollback for instance.");
  }
  SegmentRegister& target = status == SegmentsStatus::Uncommitted ? uncommitted_ : committed_;
  // Removal and insertion share one exclusive lock, so readers see either the sources or the
  // result. Without a resulting entry the sources simply go.
  for (const auto& id : before_merge_segment_ids) target.remove_segment(id);
  if (after_merge_segment_entry) target.add_segment_entry(std::move(*after_merge_segment_entry));
  return status;
}

}  // namespace scrivel::indexer
