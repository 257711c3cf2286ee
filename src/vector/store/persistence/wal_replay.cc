#include "src/vector/store/persistence/wal_replay.h"

#include <string>

#include "src/ruvo/error.h"
#include "src/ruvo/wal_payload.h"
#include "src/types/json_value.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store::persistence {
namespace {

using ruvo::wal::WalEntry;
using ruvo::wal::WalEntryType;

// The logged metadata bytes as JSON; none when empty or not JSON.
std::optional<types::JsonValue> parse_metadata(
    const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  try {
    return types::JsonValue::parse(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void apply(const WalEntry& entry, RecordStore& records, WalReplay& out) {
  switch (entry.header.entry_type) {
    case WalEntryType::InsertNode: {
      ruvo::wal::WalInsertData insert = ruvo::wal::parse_wal_insert(entry.data);
      std::optional<types::JsonValue> metadata = parse_metadata(insert.metadata);
      std::optional<std::string> text = std::move(insert.text);
      std::string id = insert.id;
      out.inserted_slots.push_back(
          records.set(std::move(insert.id), std::move(insert.vector), std::move(metadata)));
      out.changed_records = true;
      // A record written without text has no text document (its writer
      // removed any it had), and the replay removes it likewise.
      out.text_operations.push_back({std::move(id), std::move(text)});
      return;
    }
    case WalEntryType::DeleteNode: {
      std::string id = ruvo::wal::parse_wal_delete(entry.data).id;
      records.delete_id(id);
      out.changed_records = true;
      out.text_operations.push_back({std::move(id), std::nullopt});
      return;
    }
    case WalEntryType::InsertEdge: {
      ruvo::wal::WalInsertEdgeData edge = ruvo::wal::parse_wal_insert_edge(entry.data);
      if (!out.edges) out.edges.emplace();
      out.edges->add_edge({std::move(edge.from_id), std::move(edge.to_id),
                           std::move(edge.edge_type), edge.weight, parse_metadata(edge.metadata)});
      return;
    }
    case WalEntryType::DeleteEdge: {
      ruvo::wal::WalDeleteEdgeData edge = ruvo::wal::parse_wal_delete_edge(entry.data);
      if (out.edges) out.edges->remove_edge(edge.from_id, edge.to_id, edge.edge_type);
      out.edge_deletes.push_back(
          {std::move(edge.from_id), std::move(edge.to_id), std::move(edge.edge_type)});
      return;
    }
    case WalEntryType::Checkpoint:
      return;
  }
}

}  // namespace

WalReplay replay_wal_into_records(RecordStore& records, const ruvo::file::RuvoFile& file,
                                  std::uint64_t slim_wal_epoch, bool slim_snapshot_loaded) {
  WalReplay out;
  // Recovery rule 4 (docs/architecture.md), case by case. A log whose epoch
  // is unknown cannot be matched with the checkpoint
  // files: every record is replayed, which changes nothing for those the
  // checkpoints already hold (each names its record by id).
  const bool epoch_known = file.wal_epoch_known();
  const std::uint64_t epoch = file.wal_truncation_epoch();
  // A records snapshot not older than the log holds everything.
  if (epoch_known && slim_snapshot_loaded && epoch <= slim_wal_epoch) return out;

  std::vector<WalEntry> entries;
  std::vector<std::uint64_t> damaged;
  try {
    entries = file.pending_wal_entries(&damaged);
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  }
  // A main-file rewrite that stored this epoch was not followed by the log's
  // truncation: what it covered is in the main file already.
  std::optional<std::uint64_t> covered_up_to;
  if (epoch_known && !slim_snapshot_loaded) {
    if (const auto cutoff = file.manifest_wal_replay_cutoff();
        cutoff && cutoff->second && cutoff->first == epoch) {
      covered_up_to = cutoff->second;
    }
  }

  // A damaged record lies before the record that verified after it: when
  // the main file covers that one, it covers the damaged record too.
  for (const std::uint64_t next : damaged) {
    if (!covered_up_to || next > *covered_up_to) ++out.skipped_records;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const WalEntry& entry = entries[i];
    if (covered_up_to && entry.header.timestamp <= *covered_up_to) continue;
    try {
      apply(entry, records, out);
    } catch (const ruvo::RuvoError&) {
      // A payload that does not decode is skipped like a bad checksum
      // (recovery rule 4).
      if (i + 1 < entries.size()) ++out.skipped_records;
    }
  }
  return out;
}

}  // namespace ruvonex::vector::store::persistence
