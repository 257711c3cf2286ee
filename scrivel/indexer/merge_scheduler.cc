#include "scrivel/indexer/merge_scheduler.h"

#include <exception>
#include <utility>

#include "scrivel/common/panic.h"
#include "scrivel/index/segment.h"
#include "scrivel/indexer/delete_application.h"
#include "scrivel/indexer/merger.h"
#include "scrivel/indexer/new_segment.h"
#include "scrivel/indexer/segment_serializer.h"

namespace scrivel::indexer {

using error::ScrivelError;
using future_result::OneshotSender;
using MergeResult = std::optional<index::SegmentMeta>;

std::set<index::SegmentId> MergeOperationInventory::segment_in_merge() const {
  std::lock_guard lock(mutex_);
  std::set<index::SegmentId> ids;
  for (const auto& [key, segment_ids] : operations_) ids.insert(segment_ids.begin(), segment_ids.end());
  return ids;
}

std::size_t MergeOperationInventory::len() const {
  std::lock_guard lock(mutex_);
  return operations_.size();
}

MergeOperation::MergeOperation(std::shared_ptr<MergeOperationInventory> inventory, Opstamp target_opstamp,
                               std::vector<index::SegmentId> segment_ids) {
  auto inner = std::make_shared<Inner>();
  {
    std::lock_guard lock(inventory->mutex_);
    inner->key = inventory->next_key_++;
    inventory->operations_.emplace(inner->key, segment_ids);
  }
  inner->inventory = std::move(inventory);
  inner->target_opstamp = target_opstamp;
  inner->segment_ids = std::move(segment_ids);
  inner_ = std::move(inner);
}

MergeOperation::Inner::~Inner() {
  std::lock_guard lock(inventory->mutex_);
  inventory->operations_.erase(key);
}

namespace {

// The cursor of the entry furthest back in the delete queue (queue order is
// opstamp order; the end of the queue comes last). After advance_deletes the
// cursors of a merge's sources normally stand together, but a source whose
// deletions are already recorded at the target opstamp keeps its cursor
// where it was. That happens after a reopen: the first operation takes the
// last commit's opstamp again, so a deletion of that opstamp can still lie
// ahead of such a source. The merged segment must go on from there, or the
// deletion never reaches the documents that source brought in.
DeleteCursor rearmost_cursor(std::vector<SegmentEntry>& segment_entries) {
  std::size_t rearmost = 0;
  const DeleteOperation* rearmost_next = nullptr;
  for (std::size_t i = 0; i < segment_entries.size(); ++i) {
    const DeleteOperation* next = segment_entries[i].delete_cursor().get();
    if (next != nullptr && (rearmost_next == nullptr || next->opstamp < rearmost_next->opstamp)) {
      rearmost = i;
      rearmost_next = next;
    }
  }
  return segment_entries[rearmost].delete_cursor();
}

}  // namespace

std::optional<SegmentEntry> merge(const index::Index& index, std::vector<SegmentEntry> segment_entries,
                                  Opstamp target_opstamp, const std::atomic<bool>* stop) {
  std::uint64_t num_docs = 0;
  for (const SegmentEntry& entry : segment_entries) num_docs += entry.meta().max_doc() - entry.meta().num_deleted_docs();
  if (num_docs == 0) return std::nullopt;
  // Registered from here on, so collection spares the files being written.
  const NewSegment merged = NewSegment::create(index);
  for (SegmentEntry& entry : segment_entries) {
    advance_deletes(index.segment(entry.meta()), entry, target_opstamp);
  }
  const DeleteCursor delete_cursor = rearmost_cursor(segment_entries);
  std::vector<index::Segment> segments;
  segments.reserve(segment_entries.size());
  for (const SegmentEntry& entry : segment_entries) segments.push_back(index.segment(entry.meta()));
  IndexMerger merger(index.schema(), segments);
  if (stop != nullptr) merger.stop_when(*stop);
  const std::uint32_t max_doc = std::move(merger).write(SegmentSerializer::for_segment(merged));
  return SegmentEntry(index.new_segment_meta(merged.meta.id(), max_doc), delete_cursor);
}

namespace {

// On the updater thread: the merged segment takes its sources' place.
void end_merge_task(const SegmentUpdater& updater, const MergeOperation& merge_operation,
                    std::optional<SegmentEntry> entry) {
  if (entry) {
    // A deletion committed while the merge ran must not come back with the
    // merged segment.
    DeleteCursor cursor = entry->delete_cursor();
    const DeleteOperation* next = cursor.get();
    const Opstamp committed_opstamp = updater.load_meta()->opstamp;
    if (next != nullptr && next->opstamp < committed_opstamp) {
      advance_deletes(updater.index().segment(entry->meta()), *entry, committed_opstamp);
    }
  }
  std::shared_ptr<const index::IndexMeta> previous_metas = updater.load_meta();
  const SegmentsStatus status = updater.segment_manager().end_merge(merge_operation.segment_ids(), std::move(entry));
  if (status == SegmentsStatus::Committed) updater.save_metas(previous_metas->opstamp, previous_metas->payload);
  updater.consider_merge_options();
  previous_metas.reset();
  try {
    updater.garbage_collect_files();
  } catch (const ScrivelError&) {
    // Housekeeping never fails the merge: the files are tried again later.
  }
}

// On a merge thread; waits for the end-of-merge task.
MergeResult end_merge(const SegmentUpdater& updater, const MergeOperation& merge_operation,
                      std::optional<SegmentEntry> entry) {
  MergeResult result;
  if (entry) result = entry->meta();
  // The task runs, or is dropped, before the wait ends: the operation
  // outlives it.
  const MergeOperation* operation = &merge_operation;
  std::move(updater.schedule_task<void>([operation, entry = std::move(entry)](const SegmentUpdater& u) {
    end_merge_task(u, *operation, entry);
  })).wait();
  return result;
}

}  // namespace

void MergeScheduler::start_merge(const SegmentUpdater& updater, Opstamp target_opstamp,
                                 std::vector<index::SegmentId> segment_ids) {
  // Nobody waits: the outcome shows in the registers and "meta.json".
  (void)start_merge(updater, MergeOperation(inventory_, target_opstamp, std::move(segment_ids)));
}

FutureResult<MergeResult> MergeScheduler::start_merge(const SegmentUpdater& updater,
                                                      MergeOperation merge_operation) const {
  if (merge_operation.segment_ids().empty()) common::panic("Segment_ids cannot be empty.");
  std::vector<SegmentEntry> entries;
  try {
    entries = updater.segment_manager().start_merge(merge_operation.segment_ids());
  } catch (const ScrivelError& e) {
    return e;
  }
  auto [future, sender] = FutureResult<MergeResult>::create("Merge operation failed.");
  // The pool takes copyable jobs; the sender moves only, and the operation
  // must end before the result is out, whichever copy of the job is left.
  auto shared_sender = std::make_shared<OneshotSender<MergeResult>>(std::move(sender));
  auto operation = std::make_shared<std::optional<MergeOperation>>(std::move(merge_operation));
  updater.merge_pool().spawn([updater, operation, entries = std::move(entries), shared_sender]() mutable {
    MergeResult result;
    std::optional<ScrivelError> error;
    try {
      // Killed while queued: the writer is going, and nobody would take the
      // merged segment.
      if (!updater.is_alive()) throw ScrivelError::system_error("Segment updater killed");
      std::optional<SegmentEntry> merged =
          merge(updater.index(), std::move(entries), (*operation)->target_opstamp(), &updater.killed_flag());
      result = end_merge(updater, **operation, std::move(merged));
    } catch (const ScrivelError& e) {
      error = e;
    } catch (const std::exception& e) {
      std::string text = "Merge thread panicked: ";
      text += e.what();
      error = ScrivelError::system_error(std::move(text));
    } catch (...) {
      error = ScrivelError::system_error("Merge thread panicked: UNKNOWN");
    }
    // Its segments may enter another merge once the outcome is known.
    operation->reset();
    if (error) {
      shared_sender->send_error(std::move(*error));
    } else {
      shared_sender->send(std::move(result));
    }
    shared_sender.reset();
  });
  return std::move(future);
}

}  // namespace scrivel::indexer
