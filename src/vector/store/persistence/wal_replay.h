// Applies the write-ahead log records that no checkpoint has absorbed yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/ruvo/file.h"
#include "src/vector/store/edge_store/edge_store.h"
#include "src/vector/store/record_store.h"

namespace ruvonex::vector::store::persistence {

// One change of the text index that a replayed record carries: index the
// text as the document of the id, or, without text, delete the id's
// document.
struct TextOperation {
  std::string id;
  std::optional<std::string> text;

  bool operator==(const TextOperation&) const = default;
};

struct WalReplay {
  // One slot per replayed insert, in log order.
  std::vector<std::uint32_t> inserted_slots;
  // The logged edge inserts minus the later logged deletions; none when
  // the log held no edge insert.
  std::optional<edge_store::EdgeStore> edges;
  // Every logged edge deletion, in log order, for the stored edge store.
  std::vector<edge_store::EdgeTriple> edge_deletes;
  // The text index's changes, in log order: every replayed insert (one
  // without text removes the id's document, as its write did) and every
  // replayed deletion.
  std::vector<TextOperation> text_operations;
  // Whether any record insert or deletion was applied.
  bool changed_records = false;
  // Records that were skipped, not covered by the main file, although the
  // log goes on after them: a bad checksum or a payload that does not
  // decode. What they held is lost.
  std::size_t skipped_records = 0;
};

// Skips the log as a whole when a records snapshot in use already covers
// its epoch, and, without one, the records up to the largest timestamp the
// main file covers when the log was not truncated after that rewrite.
// Records with a bad checksum or payload are skipped (and counted where the
// log goes on after them); a log that cannot be
// read, or an insert the table refuses, throws (StoreError keeping the
// lower error's text).
WalReplay replay_wal_into_records(RecordStore& records, const ruvo::file::RuvoFile& file,
                                  std::uint64_t slim_wal_epoch, bool slim_snapshot_loaded);

}  // namespace ruvonex::vector::store::persistence
