// SegmentEntry: a segment as the index writer tracks it between its
// registration and the moment it leaves the index.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "scrivel/common/bitset.h"
#include "scrivel/index/index_meta.h"
#include "scrivel/index/segment.h"
#include "scrivel/indexer/delete_queue.h"
#include "scrivel/reader/segment_reader.h"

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

  // The reader of `segment`, the segment of meta(), opened at the first
  // call and kept with the entry (its copies share it): every commit looks
  // its deletions up in every segment, which would otherwise open every
  // segment of the index again at every commit. After newer deletes only
  // their file is read. Throws ScrivelError as SegmentReader::open does.
  const reader::SegmentReader& reader(const index::Segment& segment) {
    if (!reader_) {
      reader_ = std::make_shared<const reader::SegmentReader>(reader::SegmentReader::open(segment));
    } else if (reader_->delete_opstamp() != segment.meta().delete_opstamp()) {
      reader_ = std::make_shared<const reader::SegmentReader>(reader_->with_deletes_of(segment));
    }
    return *reader_;
  }

 private:
  index::SegmentMeta meta_;
  std::optional<common::BitSet> alive_bitset_;
  DeleteCursor delete_cursor_;
  std::shared_ptr<const reader::SegmentReader> reader_;  // null until reader() is first called
};

}  // namespace scrivel::indexer
