// Applying queued deletions to segments. A deletion stamped D removes a
// matching document stamped A only when A < D: only documents added before
// it.
//
// A new segment gets its deletions in memory when its worker finishes it
// (apply_deletes); a registered segment gets them on disk, as a new deletes
// file, when a commit or a merge brings it up to an opstamp
// (advance_deletes).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/index/segment.h"
#include "scrivel/indexer/delete_queue.h"
#include "scrivel/indexer/segment_entry.h"
#include "scrivel/reader/segment_reader.h"

namespace scrivel::indexer {

// The opstamps of a new segment's documents, by document id; or none, for a
// registered segment, all of whose documents predate any deletion still
// queued for it.
class DocToOpstampMapping {
 public:
  static DocToOpstampMapping none() { return DocToOpstampMapping({}, false); }
  // Must outlive the mapping.
  static DocToOpstampMapping with_map(std::span<const Opstamp> doc_opstamps) {
    return DocToOpstampMapping(doc_opstamps, true);
  }
  // doc below the number of opstamps of a mapping with a map.
  bool is_deleted(std::uint32_t doc, Opstamp delete_opstamp) const {
    return !has_map_ || doc_opstamps_[doc] < delete_opstamp;
  }

 private:
  DocToOpstampMapping(std::span<const Opstamp> doc_opstamps, bool has_map)
      : doc_opstamps_(doc_opstamps), has_map_(has_map) {}
  std::span<const Opstamp> doc_opstamps_;
  bool has_map_;
};

// Runs every queued deletion up to target_opstamp (included) over the
// segment and clears the bits of the documents it removes; the cursor ends
// on the first deletion above target_opstamp, or at the end of the queue.
// Returns whether a document may have been removed. `alive_bitset` covers
// the segment's max_doc documents. Throws the weight's ScrivelError, and
// DataCorruption for a matching document id at or past max_doc (a damaged
// postings list).
bool compute_deleted_bitset(common::BitSet& alive_bitset, const reader::SegmentReader& segment,
                            DeleteCursor& delete_cursor, const DocToOpstampMapping& doc_opstamps,
                            Opstamp target_opstamp);

// The alive documents of a segment a worker has just written, after the
// queued deletions that concern its documents (those up to the largest of
// `doc_opstamps`, one per document in document order); none when no
// document was removed. The segment is not opened when nothing is queued.
// Leaves the cursor on the first deletion above the segment's documents.
// Throws ScrivelError (opening the segment, running a deletion).
std::optional<common::BitSet> apply_deletes(const index::Segment& segment, DeleteCursor& delete_cursor,
                                            std::span<const Opstamp> doc_opstamps);

// Brings a registered segment's deletions up to target_opstamp. When that
// deletes more documents, writes a new deletes file named after
// target_opstamp and gives the entry the new record; otherwise the entry
// keeps its record and deletes file. A deletes file of that name that no
// live record names (left by a commit interrupted before a restart, since
// opstamps then repeat) is replaced. Throws ScrivelError; the entry's record
// is unchanged then, though its cursor may have moved.
void advance_deletes(const index::Segment& segment, SegmentEntry& segment_entry, Opstamp target_opstamp);

}  // namespace scrivel::indexer
