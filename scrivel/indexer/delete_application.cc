/*
 * Applies queued delete operations to a segment and keeps the result as a bitset in which a set
 * bit means a live document. compute_deleted_bitset does the walk for both entry points:
 * apply_deletes works with one opstamp per document, while advance_deletes brings an existing
 * segment entry up to a target opstamp and saves the result. Both move the DeleteCursor past what
 * they applied, so a later call continues from there. The deletes file is written before the entry
 * gets its new meta, so a failed write leaves the old meta in place.
 */
#include "scrivel/indexer/delete_application.h"

#include <algorithm>
#include <memory>
#include <string>

#include "scrivel/error/error.h"
#include "scrivel/reader/segment_reader.h"

namespace scrivel::indexer {

using error::DataCorruption;
using error::ScrivelError;

bool compute_deleted_bitset(common::BitSet& alive_bitset, const reader::SegmentReader& segment,
                            DeleteCursor& delete_cursor, const DocToOpstampMapping& doc_opstamps,
                            Opstamp target_opstamp) {
  const std::uint32_t max_doc = alive_bitset.max_value();
  bool might_have_changed = false;
  while (const DeleteOperation* op = delete_cursor.get()) {
    // Stopping here relies on the cursor giving operations in rising opstamp order. The target
    // itself is included, and the first later operation stays on the cursor.
    if (op->opstamp > target_opstamp) break;
    const Opstamp delete_opstamp = op->opstamp;
    op->target->for_each_no_score(segment, [&](std::span<const query::DocId> docs) {
      for (const query::DocId doc : docs) {
        // Checked before the bit is touched, since the bitset covers only documents 0 to max_doc -
        // 1.
        if (doc >= max_doc) {
          throw ScrivelError::data_corruption(DataCorruption::comment_only(
              "deleted document " + std::to_string(doc) + " is not below max_doc " + std::to_string(max_doc)));
        }
        if (doc_opstamps.is_deleted(doc, delete_opstamp)) {
          alive_bitset.remove(doc);
          // Also set when an earlier operation had already cleared the bit, so true does not prove
          // that the bitset changed.
          might_have_changed = true;
        }
      }
    });
    // Moves on only after the whole operation is applied; if it throws, the cursor still points at
    // it.
    delete_cursor.advance();
  }
  return might_have_changed;
}

namespace {

// Whether a live record names the segment's deletes at this opstamp.
bool deletes_file_is_named(index::SegmentMetaInventory& inventory, const index::SegmentId& segment_id,
                           Opstamp opstamp) {
  const auto metas = inventory.all();
  return std::any_of(metas.begin(), metas.end(), [&](const index::SegmentMeta& meta) {
    return meta.id() == segment_id && meta.delete_opstamp() == opstamp;
  });
}

// Turns failures to open or write the file into ScrivelError, so callers see one error type for
// both.
void write_deletes_file(directory::ManagedDirectory& directory, const std::string& path, const common::BitSet& alive) {
  try {
    auto writer = directory.open_write(path);
    alive.serialize(*writer);
    writer->terminate();
  } catch (const directory::OpenWriteError& e) {
    throw ScrivelError::open_write_error(std::make_shared<const directory::OpenWriteError>(e));
  } catch (const common::IoError& e) {
    throw ScrivelError::io_error(e);
  }
}

}  // namespace

// Returns nothing when no delete is pending or none applied, so the segment needs no bitset. For
// opstamps 4, 9 and 7 the target is 9, and deletes from 10 on stay on the cursor.
std::optional<common::BitSet> apply_deletes(const index::Segment& segment, DeleteCursor& delete_cursor,
                                            std::span<const Opstamp> doc_opstamps) {
  if (delete_cursor.get() == nullptr) return std::nullopt;
  const std::uint32_t max_doc = segment.meta().max_doc();
  if (doc_opstamps.size() != max_doc) {
    throw ScrivelError::internal_error("expected one opstamp per document: " + std::to_string(doc_opstamps.size()) +
                                       " for " + std::to_string(max_doc));
  }
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  const reader::SegmentReader reader = reader::SegmentReader::open(segment);
  common::BitSet alive = common::BitSet::with_max_value_and_full(max_doc);
  if (!compute_deleted_bitset(alive, reader, delete_cursor, DocToOpstampMapping::with_map(doc_opstamps),
                              target)) {
    return std::nullopt;
  }
  return alive;
}

void advance_deletes(const index::Segment& segment, SegmentEntry& segment_entry, Opstamp target_opstamp) {
  const index::SegmentMeta& meta = segment_entry.meta();
  if (meta.delete_opstamp() == target_opstamp) return;
  // An entry that already has a bitset goes on even with no deletes pending, because that bitset
  // may hold deletions not yet written to a file.
  if (!segment_entry.alive_bitset() && segment_entry.delete_cursor().get() == nullptr) return;

  const reader::SegmentReader& reader = segment_entry.reader(segment);
  const std::uint32_t max_doc = reader.max_doc();
  // Works on a copy, so the entry's own bitset is unchanged if a later step throws.
  common::BitSet alive = segment_entry.alive_bitset() ? *segment_entry.alive_bitset()
                                                      : common::BitSet::with_max_value_and_full(max_doc);
  if (alive.max_value() != max_doc) {
    throw ScrivelError::internal_error("the alive bitset of segment " + meta.id().uuid_string() +
                                       " does not cover its " + std::to_string(max_doc) + " documents");
  }
  const std::uint32_t deleted_before = meta.num_deleted_docs();
  compute_deleted_bitset(alive, reader, segment_entry.delete_cursor(), DocToOpstampMapping::none(),
                         target_opstamp);
  // Keeps deletions already stored on disk in force: a document stays alive only if both sets have
  // it. Alive {0, 1, 3} and stored {0, 2, 3} leave {0, 3}.
  if (const auto* stored = reader.alive_bitset()) alive.intersect_update(stored->bitset());
  const auto deleted = static_cast<std::uint32_t>(max_doc - alive.len());
  // Without a newly deleted document the current file and meta remain right. For 10 documents with
  // 7 alive, 3 are deleted, and a recorded count of 3 ends the call here.
  if (deleted <= deleted_before) return;

  const index::Index& index = segment.index();
  // Asked before new_meta exists, since that meta has the same id and opstamp and would match if
  // it were listed.
  const bool named = deletes_file_is_named(index.inventory(), meta.id(), target_opstamp);
  index::SegmentMeta new_meta = meta.with_delete_meta(deleted, target_opstamp);
  const std::string path = new_meta.relative_path(index::SegmentComponent::Delete);
  // A file at this path that no live record names is a leftover, and it would stand in the way of
  // the write. A named file is left alone because its record may still be in use.
  if (!named && index.directory().exists(path)) {
    try {
      index.directory().delete_file(path);
    } catch (const directory::DeleteError&) {
      // The write below reports the file that is still there.
    }
  }
  write_deletes_file(index.directory(), path, alive);
  segment_entry.set_meta(std::move(new_meta));
}

}  // namespace scrivel::indexer
