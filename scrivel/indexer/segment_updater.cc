/*
 * Applies every change to an index's segments as tasks on one thread. A registration or commit is
 * queued through schedule_task, changes the segment manager's registers, and ends by looking for
 * merges, which the hook starts on a separate pool. A commit also writes the metadata and removes
 * unused files. Metadata, policy and hook are shared pointers behind two locks that are held just
 * long enough to copy or swap a pointer, so readers keep a consistent object while it is being
 * replaced.
 */
#include "scrivel/indexer/segment_updater.h"

#include <algorithm>
#include <mutex>

#include "scrivel/indexer/delete_application.h"
#include "scrivel/indexer/garbage_collection.h"

namespace scrivel::indexer {

using error::ScrivelError;

SegmentUpdater SegmentUpdater::create(index::Index index, Stamper stamper, const DeleteCursor& delete_cursor) {
  // Read before the index is moved into Inner, since the segment manager needs the committed
  // segments at construction.
  const std::vector<index::SegmentMeta> committed = index.load_metas().segments;
  auto inner = std::make_shared<Inner>(std::move(index), std::move(stamper), committed, delete_cursor);
  try {
    // One name gives one thread, and the order of all segment changes rests on that.
    inner->pool = std::make_unique<core::ThreadPool>(std::vector<std::string>{"segment_updater"});
  } catch (const ScrivelError&) {
    throw ScrivelError::system_error("Failed to spawn segment updater thread");
  }
  try {
    inner->merge_thread_pool = std::make_unique<core::ThreadPool>(4, "merge_thread_");
  } catch (const ScrivelError&) {
    throw ScrivelError::system_error("Failed to spawn segment merging thread");
  }
  inner->active_index_meta = std::make_shared<const index::IndexMeta>(inner->index.load_metas());
  inner->merge_policy = std::make_shared<const LogMergePolicy>();
  return SegmentUpdater(std::move(inner));
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry segment_entry) const {
  return schedule_task<void>([segment_entry = std::move(segment_entry)](const SegmentUpdater& updater) {
    updater.segment_manager().add_segment(segment_entry);
    updater.consider_merge_options();
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
  return schedule_task<Opstamp>([opstamp, payload = std::move(payload)](const SegmentUpdater& updater) {
    return updater.commit(opstamp, payload);
  });
}

Opstamp SegmentUpdater::commit(Opstamp opstamp, std::optional<std::string> payload) const {
  // Works on copies of the entries, so if advancing a deletion throws, the registers have not been
  // touched.
  std::vector<SegmentEntry> entries = purge_deletes(opstamp);
  // Must precede save_metas, which takes its segments from the committed register.
  inner_->segment_manager.commit(std::move(entries));
  save_metas(opstamp, std::move(payload));
  try {
    garbage_collect_files();
  } catch (const ScrivelError&) {
    // Housekeeping never fails the commit: the files are tried again later.
  }
  // Comes after save_metas so that merges of committed segments use the opstamp of this commit,
  // read back through load_meta.
  consider_merge_options();
  return opstamp;
}

std::vector<SegmentEntry> SegmentUpdater::purge_deletes(Opstamp target_opstamp) const {
  std::vector<SegmentEntry> entries = inner_->segment_manager.segment_entries();
  for (SegmentEntry& entry : entries) {
    advance_deletes(inner_->index.segment(entry.meta()), entry, target_opstamp);
  }
  return entries;
}

void SegmentUpdater::shut_down() const {
  // Set before any waiting: new tasks are refused and running merges can see the flag and give up,
  // which keeps the joins below short.
  kill();
  // The updater first: a merge whose end-of-merge task is queued there
  // waits for it. A merge ending afterwards finds the updater pool shut and
  // its task released unrun, which fails its wait rather than blocking it.
  inner_->pool->shut_down();
  inner_->merge_thread_pool->shut_down();
}

std::shared_ptr<const index::IndexMeta> SegmentUpdater::load_meta() const {
  // The lock covers the pointer copy only. The metadata itself is const, so a caller may go on
  // reading it after a later commit has replaced it.
  std::shared_lock lock(inner_->meta_mutex);
  return inner_->active_index_meta;
}

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(inner_->policy_mutex);
  return inner_->merge_policy;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> merge_policy) const {
  std::unique_lock lock(inner_->policy_mutex);
  inner_->merge_policy = std::move(merge_policy);
}

void SegmentUpdater::set_merge_hook(std::shared_ptr<MergeHook> merge_hook) const {
  std::unique_lock lock(inner_->policy_mutex);
  inner_->merge_hook = std::move(merge_hook);
}

void SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
  // A killed updater returns without an error and leaves both the file and the active metadata as
  // they are.
  if (!is_alive()) return;
  std::vector<index::SegmentMeta> segments = inner_->segment_manager.committed_segment_metas();
  // Largest first: segments of 5, 20 and 10 documents are written as 20, 10, 5. Equal sizes keep
  // the register's order.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<const index::IndexMeta>(index::IndexMeta{
      inner_->index.settings(), std::move(segments), inner_->index.schema(), opstamp, std::move(payload)});
  // The file is written before the active metadata changes, so a failed write leaves load_meta at
  // the previous commit. The lock is taken only afterwards, and readers never wait for the write.
  index::save_metas(*meta, inner_->index.directory());
  std::unique_lock lock(inner_->meta_mutex);
  inner_->active_index_meta = std::move(meta);
}

void SegmentUpdater::consider_merge_options() const {
  std::shared_ptr<MergeHook> hook;
  {
    // The hook is copied out and the lock released before going on, because get_merge_policy below
    // locks the same mutex and a thread must not lock a shared_mutex it already holds.
    std::shared_lock lock(inner_->policy_mutex);
    hook = inner_->merge_hook;
  }
  // Segments already being merged are left out of the candidates, so none can enter a second
  // merge.
  const std::set<index::SegmentId> in_merge = hook ? hook->segments_in_merge() : std::set<index::SegmentId>{};
  auto [committed, uncommitted] = inner_->segment_manager.get_mergeable_segments(in_merge);
  // A lone segment is only worth rewriting to drop its deleted documents.
  for (auto* segments : {&committed, &uncommitted}) {
    // Applied to each register separately: one segment of 10 documents without deletions is
    // withheld from the policy, while the same segment with one deletion is still offered.
    if (segments->size() == 1 && !segments->front().has_deletes()) segments->clear();
  }
  const std::shared_ptr<const MergePolicy> policy = get_merge_policy();
  // Taken whether or not a merge follows: every registration, commit and
  // end of merge moves the opstamps on by one.
  const Opstamp current_opstamp = inner_->stamper.stamp();
  // A killed updater could register no merged segment.
  if (!hook || !is_alive()) return;
  // The policy sees the two registers apart, since a merge mixing them would be refused by
  // start_merge and end_merge.
  const auto uncommitted_candidates = policy->compute_merge_candidates(uncommitted);
  // Committed segments are merged with deletions up to the last commit only. The newer opstamp
  // used for uncommitted ones would also drop documents whose deletion is not committed yet.
  const Opstamp commit_opstamp = load_meta()->opstamp;
  const auto committed_candidates = policy->compute_merge_candidates(committed);
  for (const auto& candidate : uncommitted_candidates) {
    hook->start_merge(*this, current_opstamp, candidate.segment_ids);
  }
  for (const auto& candidate : committed_candidates) {
    hook->start_merge(*this, commit_opstamp, candidate.segment_ids);
  }
}

std::unordered_set<std::string> SegmentUpdater::list_files() const { return living_files(inner_->index.inventory()); }

directory::GarbageCollectionResult SegmentUpdater::garbage_collect_files() const {
  // The namespace is needed: inside the class the bare name finds this method and not the free
  // function.
  return indexer::garbage_collect_files(inner_->index.directory(), inner_->index.inventory());
}

}  // namespace scrivel::indexer
