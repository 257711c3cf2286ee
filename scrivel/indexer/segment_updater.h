// SegmentUpdater: the one place where the set of segments of an index
// changes while a writer is open. Every change (registering a segment a
// worker wrote, committing, ending a merge) runs as a task on one thread,
// "segment_updater", in the order the tasks were scheduled, so changes
// never overlap. The updater also keeps the metadata it last wrote to
// "meta.json" (the active metadata).
//
// A SegmentUpdater is a shared handle; the writer, its workers, every
// queued task and every running merge hold one, and the updater lives
// until the last goes. Its threads may be the ones to release it.
//
// After kill() the updater refuses new tasks ("Segment updater killed"),
// no longer writes "meta.json" and starts no merge; tasks already queued
// still run, merges queued or running give up (merge_scheduler.h).
// shut_down() then waits for them and joins every thread, so none outlives
// the writer that owns the updater.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "scrivel/core/executor.h"
#include "scrivel/directory/managed_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/future_result/future_result.h"
#include "scrivel/index/index.h"
#include "scrivel/indexer/merge_policy.h"
#include "scrivel/indexer/segment_manager.h"
#include "scrivel/indexer/stamper.h"

namespace scrivel::indexer {

using future_result::FutureResult;

class SegmentUpdater;

// How merge scheduling joins the updater. Both calls come from the updater
// thread, when the segments have changed (after a registration, a commit
// or the end of a merge).
class MergeHook {
 public:
  virtual ~MergeHook() = default;
  // Segments of the merges in flight: no segment enters two merges.
  virtual std::set<index::SegmentId> segments_in_merge() const = 0;
  // Starts one merge of segments of one register on the merge pool;
  // deletions up to target_opstamp are applied to them first. Must not wait
  // for the merge.
  virtual void start_merge(const SegmentUpdater& updater, Opstamp target_opstamp,
                           std::vector<index::SegmentId> segment_ids) = 0;
};

class SegmentUpdater {
 public:
  // Loads the index's metadata (its segments become the committed ones,
  // each with a copy of delete_cursor) and starts the updater thread and the
  // merge pool ("merge_thread_0" to "merge_thread_3"). Throws ScrivelError:
  // the metadata's load error, or SystemError "Failed to spawn segment
  // updater thread" / "Failed to spawn segment merging thread".
  static SegmentUpdater create(index::Index index, Stamper stamper, const DeleteCursor& delete_cursor);

  // Registers a segment a worker has written (replacing one with the same
  // id), then considers merges. The worker waits on the result.
  FutureResult<void> schedule_add_segment(SegmentEntry segment_entry) const;
  // Brings every segment's deletions up to `opstamp`, commits every
  // registered segment, writes "meta.json" (with the payload, stored
  // verbatim), collects unused files and considers merges. Yields `opstamp`.
  // A failure to advance deletions leaves everything as it was; a failure to
  // write "meta.json" leaves the registers committed and "meta.json" and
  // the active metadata as of the previous commit.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;

  // The metadata last written (at creation: the loaded one).
  std::shared_ptr<const index::IndexMeta> load_meta() const;
  void kill() const { inner_->killed.store(true); }
  // Kills the updater, lets the queued tasks end and the merges give up
  // (a merge ending now fails to register) and joins the updater thread and
  // the merge threads. Called from one of them, that thread ends on its own.
  void shut_down() const;
  bool is_alive() const { return !inner_->killed.load(); }
  // Set by kill(); running merges look at it.
  const std::atomic<bool>& killed_flag() const { return inner_->killed; }
  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> merge_policy) const;
  void set_merge_hook(std::shared_ptr<MergeHook> merge_hook) const;

  // For merge scheduling; all but the first three run on the updater thread.
  const index::Index& index() const { return inner_->index; }
  SegmentManager& segment_manager() const { return inner_->segment_manager; }
  core::ThreadPool& merge_pool() const { return *inner_->merge_thread_pool; }
  // Runs the task on the updater thread after those already scheduled. Its
  // ScrivelError becomes the result's error; a task that ends otherwise
  // yields SystemError "A segment_updater future did not succeed. This
  // should never happen.". After kill(): fails at once with SystemError
  // "Segment updater killed".
  template <typename T, typename Task>
  FutureResult<T> schedule_task(Task task) const;
  // Writes "meta.json" from the committed segments (those without a live
  // document are dropped first), largest max_doc first, and makes it the
  // active metadata. Nothing after kill(). Throws ScrivelError (IoError).
  void save_metas(Opstamp opstamp, std::optional<std::string> payload) const;
  // Takes one opstamp, then hands every merge the policy proposes among the
  // committed and among the uncommitted segments to the merge hook.
  void consider_merge_options() const;
  // Every file a live segment record names, and "meta.json".
  std::unordered_set<std::string> list_files() const;
  // Deletes the managed files no live segment record names. Throws ScrivelError.
  directory::GarbageCollectionResult garbage_collect_files() const;

  struct Inner {
    Inner(index::Index index, Stamper stamper, const std::vector<index::SegmentMeta>& committed,
          const DeleteCursor& delete_cursor)
        : index(std::move(index)), segment_manager(committed, delete_cursor), stamper(std::move(stamper)) {}

    mutable std::shared_mutex meta_mutex;
    std::shared_ptr<const index::IndexMeta> active_index_meta;  // guarded by meta_mutex
    std::unique_ptr<core::ThreadPool> pool;                      // the one updater thread
    std::unique_ptr<core::ThreadPool> merge_thread_pool;
    const index::Index index;
    SegmentManager segment_manager;
    mutable std::shared_mutex policy_mutex;
    std::shared_ptr<const MergePolicy> merge_policy;  // guarded by policy_mutex
    std::shared_ptr<MergeHook> merge_hook;            // guarded by policy_mutex; none: no merges
    std::atomic<bool> killed{false};
    const Stamper stamper;
  };

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Opstamp commit(Opstamp opstamp, std::optional<std::string> payload) const;
  std::vector<SegmentEntry> purge_deletes(Opstamp target_opstamp) const;

  std::shared_ptr<Inner> inner_;
};

inline constexpr const char* SEGMENT_UPDATER_FAILED =
    "A segment_updater future did not succeed. This should never happen.";

template <typename T, typename Task>
FutureResult<T> SegmentUpdater::schedule_task(Task task) const {
  if (!is_alive()) return error::ScrivelError::system_error("Segment updater killed");
  auto [future, sender] = FutureResult<T>::create(SEGMENT_UPDATER_FAILED);
  // The pool takes copyable jobs; the sender moves only.
  auto shared_sender = std::make_shared<future_result::OneshotSender<T>>(std::move(sender));
  inner_->pool->spawn([updater = *this, task = std::move(task), shared_sender]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        task(updater);
        shared_sender->send();
      } else {
        shared_sender->send(task(updater));
      }
    } catch (const error::ScrivelError& e) {
      shared_sender->send_error(e);
    } catch (...) {
      // Dropping the sender reports SEGMENT_UPDATER_FAILED to the waiter.
    }
    shared_sender.reset();
  });
  return std::move(future);
}

}  // namespace scrivel::indexer
