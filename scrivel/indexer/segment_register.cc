/*
 * Keeps segment entries in a map keyed by segment id and answers every query by value, so a caller
 * that changes a returned entry must add it again for the register to see it. The constructor
 * fills the map through add_segment_entry, which gives both paths the same replacement rule.
 */
#include "scrivel/indexer/segment_register.h"

#include <algorithm>
#include <iterator>

namespace scrivel::indexer {

SegmentRegister::SegmentRegister(const std::vector<index::SegmentMeta>& segment_metas,
                                 const DeleteCursor& delete_cursor) {
  // If two records share an id, the later one stays.
  for (const auto& meta : segment_metas) add_segment_entry(SegmentEntry(meta, delete_cursor));
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  for (const auto& [id, entry] : segment_states_) out.push_back(entry);
  return out;
}

std::vector<index::SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<index::SegmentMeta> out;
  for (const auto& [id, entry] : segment_states_) out.push_back(entry.meta());
  return out;
}

// Only membership is tested, so an id repeated in the list does not make the check fail.
bool SegmentRegister::contains_all(const std::vector<index::SegmentId>& segment_ids) const {
  return std::all_of(segment_ids.begin(), segment_ids.end(),
                     [&](const auto& id) { return segment_states_.contains(id); });
}

void SegmentRegister::add_segment_entry(SegmentEntry entry) {
  // The id is copied out before the entry is moved from. insert_or_assign is needed for
  // replacement: emplace would keep the old entry.
  const index::SegmentId id = entry.segment_id();
  segment_states_.insert_or_assign(id, std::move(entry));
}

std::optional<SegmentEntry> SegmentRegister::get(const index::SegmentId& segment_id) const {
  const auto it = segment_states_.find(segment_id);
  if (it == segment_states_.end()) return std::nullopt;
  return it->second;
}

std::vector<index::SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::set<index::SegmentId>& in_merge_segment_ids) const {
  std::vector<index::SegmentMeta> out;
  for (const auto& [id, entry] : segment_states_) {
    if (!in_merge_segment_ids.contains(id)) out.push_back(entry.meta());
  }
  return out;
}

void SegmentRegister::remove_empty_segments() {
  // Compares the two counts: 4 documents with 4 deleted goes, 4 with 3 deleted stays. A segment of
  // 0 documents goes as well.
  std::erase_if(segment_states_, [](const auto& item) {
    const auto& meta = item.second.meta();
    return meta.max_doc() == meta.num_deleted_docs();
  });
}

}  // namespace scrivel::indexer
