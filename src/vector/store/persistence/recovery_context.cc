#include "src/vector/store/persistence/recovery_context.h"

#include <algorithm>
#include <optional>
#include <string>

namespace ruvonex::vector::store::persistence {

RecoveryContext load_recovery_context(ruvo::file::RuvoFile& file) {
  ruvo::file::RecoveryState state =
      ruvo::file::load_recovery_state(file, ruvo::file::RecordForm::Bulk);
  RecoveryContext context;
  context.snapshot = std::move(state.snapshot);
  context.slim_snapshot_loaded = state.slim_snapshot_loaded;
  context.slim_wal_epoch = state.slim_wal_epoch;
  context.slim_dirty_slots = std::move(state.slim_dirty_slots);
  context.hnsw_params.m = state.hnsw_m;
  context.hnsw_params.ef_construction = state.hnsw_ef_construction;
  context.ef_search = state.hnsw_ef_search;
  context.distance_metric = state.distance_metric;
  context.quantization = state.quantization;
  context.dimensions = state.dimensions;
  return context;
}

void build_initial_records(RecoveryContext& context, std::uint32_t dimensions,
                           RecordStore& records) {
  ruvo::file::RuvoSnapshot& snapshot = context.snapshot;
  const std::size_t row_bytes = std::size_t{dimensions} * sizeof(float);
  const std::size_t stored_rows = row_bytes == 0 ? 0 : snapshot.vector_rows.size() / row_bytes;
  std::size_t slot_count = std::max(snapshot.vectors.size(), stored_rows);
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    slot_count = std::max<std::size_t>(slot_count, std::size_t{slot} + 1);
  }
  std::vector<const std::string*> slot_to_id(slot_count, nullptr);
  for (const auto& [id, slot] : snapshot.id_to_slot) slot_to_id[slot] = &id;
  for (std::uint32_t slot : snapshot.deleted) {
    if (slot < slot_count) slot_to_id[slot] = nullptr;
  }

  // A deleted slot stays empty, and so does a vector without an id: a row
  // that an interrupted checkpoint wrote ahead of the ids that belong to
  // it; its record, if acknowledged, is still in the log.
  std::vector<std::optional<RecordStore::SlotRecord>> slots(slot_count);
  for (std::size_t s = 0; s < slot_count; ++s) {
    if (slot_to_id[s] != nullptr) slots[s].emplace().id = *slot_to_id[s];
  }
  for (auto& [slot, metadata] : snapshot.metadata) {
    if (slot < slot_count && slots[slot]) slots[slot]->metadata = std::move(metadata);
  }
  // Metadata still as text goes in as text: the table parses a record's
  // when it is first read.
  for (auto& [slot, text] : snapshot.metadata_text) {
    if (slot < slot_count && slots[slot] && !slots[slot]->metadata) {
      slots[slot]->metadata_text = std::move(text);
    }
  }
  snapshot.metadata = {};
  snapshot.metadata_text = {};

  if (snapshot.vectors.empty()) {
    records.restore_rows(std::move(slots), snapshot.vector_rows, dimensions);
    return;
  }
  // Vectors read one by one (a database without a vector file).
  std::vector<std::optional<Record>> filled(slot_count);
  for (std::size_t s = 0; s < slot_count; ++s) {
    if (!slots[s]) continue;
    Record& record = filled[s].emplace();
    record.id = std::move(slots[s]->id);
    record.metadata = std::move(slots[s]->metadata);
    if (!record.metadata && !slots[s]->metadata_text.empty()) {
      try {
        record.metadata = types::JsonValue::parse(slots[s]->metadata_text);
      } catch (const types::JsonError&) {
        // Metadata that does not parse is left out; the record stays.
      }
    }
    if (s < snapshot.vectors.size() && snapshot.vectors[s]) {
      record.vector = std::move(*snapshot.vectors[s]);
    }
  }
  snapshot.vectors = {};
  records.restore(std::move(filled), dimensions);
}

}  // namespace ruvonex::vector::store::persistence
