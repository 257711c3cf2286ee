// Merge scheduling: whenever the segments change, the segment updater asks
// its merge policy for candidates and hands each to the scheduler, which
// runs the merge on the updater's merge pool ("merge_thread_0" to "_3").
// A merge brings its sources' deletions up to the merge's opstamp, writes
// one segment of their alive documents, then, back on the updater thread,
// replaces the sources in the register that holds them (rewriting
// "meta.json" when they were committed). Nobody waits for a merge: a failed
// merge leaves its sources as they were and its files to collection.
//
// Killing the updater (the writer going) cancels the merges: a queued one
// does not start, a running one stops within a few thousand terms or
// documents. Either fails with "Segment updater killed", its sources kept.
//
// A segment takes part in at most one merge at a time: it counts as in
// merge from the moment its merge is created until the merge has ended or
// failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "scrivel/future_result/future_result.h"
#include "scrivel/index/index.h"
#include "scrivel/indexer/segment_entry.h"
#include "scrivel/indexer/segment_updater.h"

namespace scrivel::indexer {

// The merges in flight; shared by their operations.
class MergeOperationInventory {
 public:
  // Every segment of every merge in flight.
  std::set<index::SegmentId> segment_in_merge() const;
  // Merges in flight.
  std::size_t len() const;

 private:
  friend class MergeOperation;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::vector<index::SegmentId>> operations_;  // guarded by mutex_
  std::uint64_t next_key_ = 0;                                        // guarded by mutex_
};

// One merge, in flight until its last copy goes.
class MergeOperation {
 public:
  MergeOperation(std::shared_ptr<MergeOperationInventory> inventory, Opstamp target_opstamp,
                 std::vector<index::SegmentId> segment_ids);

  Opstamp target_opstamp() const { return inner_->target_opstamp; }
  const std::vector<index::SegmentId>& segment_ids() const { return inner_->segment_ids; }

 private:
  struct Inner {
    ~Inner();
    std::shared_ptr<MergeOperationInventory> inventory;
    std::uint64_t key = 0;
    Opstamp target_opstamp = 0;
    std::vector<index::SegmentId> segment_ids;
  };
  std::shared_ptr<const Inner> inner_;
};

// The updater's merge hook.
class MergeScheduler final : public MergeHook {
 public:
  MergeScheduler() : inventory_(std::make_shared<MergeOperationInventory>()) {}

  std::set<index::SegmentId> segments_in_merge() const override { return inventory_->segment_in_merge(); }
  // Starts the merge and drops its result.
  void start_merge(const SegmentUpdater& updater, Opstamp target_opstamp,
                   std::vector<index::SegmentId> segment_ids) override;

  // Starts the merge on the updater's merge pool. Its result: the merged
  // segment's record, none when the sources held no alive document. Fails
  // at once with InvalidArgument when the segments are not all in one
  // register; then with the merge's ScrivelError, SystemError "Merge thread
  // panicked: <text>" for an unexpected failure, or the end of the merge's
  // error ("Segment updater killed" after the writer went).
  FutureResult<std::optional<index::SegmentMeta>> start_merge(const SegmentUpdater& updater,
                                                              MergeOperation merge_operation) const;

  const std::shared_ptr<MergeOperationInventory>& inventory() const { return inventory_; }

 private:
  const std::shared_ptr<MergeOperationInventory> inventory_;
};

// The work of one merge: brings the entries' deletions up to
// target_opstamp and writes one new segment of their alive documents, in
// entry order. The merged entry's cursor is the one furthest back among the
// entries', so no deletion that one of them has still to see is skipped.
// None, writing nothing, when there is none. Throws ScrivelError; once
// *stop (when given) is set, SystemError "Segment updater killed" soon,
// leaving the merged segment's unfinished files to collection.
std::optional<SegmentEntry> merge(const index::Index& index, std::vector<SegmentEntry> segment_entries,
                                  Opstamp target_opstamp, const std::atomic<bool>* stop = nullptr);

}  // namespace scrivel::indexer
