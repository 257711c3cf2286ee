// SegmentEntry: a segment as the index writer tracks it between its
// registration and the moment it leaves the index.
#pragma once

#include <optional>
#include <utility>

#include "scrivel/common/bitset.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/indexer/delete_queue.h"

namespace scrivel::indexer {

class SegmentEntry {
 public:
  // alive_bitset: the documents a new segment kept after the deletions
  // applied when its worker finished it; never written to disk by itself.
  SegmentEntry(index::SegmentMeta meta, DeleteCursor delete_cursor,
               std::optional<common::BitSet> alive_bitset = std::nullopt)
      : meta_(std::move(meta)), alive_bitset_(std::move(alive_bitset)), delete_cursor_(std::move(delete_cursor)) {}

  const index::SegmentMeta& meta() const { return meta_; }
  // Replaces the record only (new deletes).
  void set_meta(index::SegmentMeta meta) { meta_ = std::move(meta); }
  const std::optional<common::BitSet>& alive_bitset() const { return alive_bitset_; }
  // Where the segment stands in the delete queue: every deletion before it
  // has been applied to the segment.
  DeleteCursor& delete_cursor() { return delete_cursor_; }
  const index::SegmentId& segment_id() const { return meta_.id(); }

 private:
  index::SegmentMeta meta_;
  std::optional<common::BitSet> alive_bitset_;
  DeleteCursor delete_cursor_;
};

}  // namespace scrivel::indexer
