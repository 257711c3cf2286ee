// SegmentManager: a writer's two segment registers, the committed segments
// (those of the last "meta.json" written) and the uncommitted ones (written
// since), behind one read-write lock. Every operation holds the lock for
// its own duration only and does no input or output. A segment id is in at
// most one register at a time.
#pragma once

#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "scrivel/indexer/segment_register.h"

namespace scrivel::indexer {

// Which register held the segments of a merge.
enum class SegmentsStatus { Uncommitted, Committed };

class SegmentManager {
 public:
  // The loaded segments committed, none uncommitted.
  SegmentManager(const std::vector<index::SegmentMeta>& segment_metas, const DeleteCursor& delete_cursor)
      : committed_(segment_metas, delete_cursor) {}

  // Into the uncommitted register; an entry with the same id is replaced.
  void add_segment(SegmentEntry entry);
  // Copies: the uncommitted entries, then the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  // Both registers emptied, then the given entries committed.
  void commit(std::vector<SegmentEntry> segment_entries);
  // Drops committed segments without a live document, then lists the rest.
  std::vector<index::SegmentMeta> committed_segment_metas();
  // (committed, uncommitted) records of the segments not in the set.
  std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>> get_mergeable_segments(
      const std::set<index::SegmentId>& in_merge_segment_ids) const;
  // Copies of the entries, in the order of the ids, all from one register.
  // Throws ScrivelError (InvalidArgument) when they are not.
  std::vector<SegmentEntry> start_merge(const std::vector<index::SegmentId>& segment_ids) const;
  // Removes the merged segments from the register that holds them all and
  // adds the merged entry (none when the merge kept no document). Throws
  // ScrivelError (InvalidArgument), changing nothing, when no register holds
  // them all.
  SegmentsStatus end_merge(const std::vector<index::SegmentId>& before_merge_segment_ids,
                           std::optional<SegmentEntry> after_merge_segment_entry);

 private:
  mutable std::shared_mutex mutex_;
  SegmentRegister uncommitted_;  // guarded by mutex_
  SegmentRegister committed_;    // guarded by mutex_
};

}  // namespace scrivel::indexer
