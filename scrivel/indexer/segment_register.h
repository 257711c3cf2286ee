// SegmentRegister: a set of segment entries by segment id (the committed or
// the uncommitted segments of a writer). Not synchronised: SegmentManager
// guards its registers. Listing order is unspecified.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "scrivel/indexer/segment_entry.h"

namespace scrivel::indexer {

class SegmentRegister {
 public:
  SegmentRegister() = default;
  // One entry per record, each with its own copy of the cursor.
  SegmentRegister(const std::vector<index::SegmentMeta>& segment_metas, const DeleteCursor& delete_cursor);

  void clear() { segment_states_.clear(); }
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<index::SegmentMeta> segment_metas() const;
  // True for an empty list.
  bool contains_all(const std::vector<index::SegmentId>& segment_ids) const;
  // Replaces an entry with the same id.
  void add_segment_entry(SegmentEntry entry);
  // An absent id is ignored.
  void remove_segment(const index::SegmentId& segment_id) { segment_states_.erase(segment_id); }
  std::optional<SegmentEntry> get(const index::SegmentId& segment_id) const;
  // The records of the entries whose id is not in the set.
  std::vector<index::SegmentMeta> get_mergeable_segments(const std::set<index::SegmentId>& in_merge_segment_ids) const;
  // Removes every entry without a live document.
  void remove_empty_segments();

 private:
  std::map<index::SegmentId, SegmentEntry> segment_states_;
};

}  // namespace scrivel::indexer
