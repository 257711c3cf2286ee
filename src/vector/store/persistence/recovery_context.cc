#include "src/vector/store/persistence/recovery_context.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "src/vector/store/id_slot_map.h"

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

namespace {

constexpr std::uint32_t NO_ID = 0xFFFF'FFFFu;

// Which place of the id list owns each slot (NO_ID for none): the last
// place of each id, and of those the last that names the slot.
std::vector<std::uint32_t> owners_of_slots(const std::vector<ruvo::manifest::IdView>& ids,
                                           std::size_t& slot_count) {
  std::vector<std::uint8_t> superseded(ids.size(), 0);
  IdSlotMap last_places;
  const std::vector<std::uint32_t> earlier = last_places.fill(
      ids.size(), [](std::size_t) { return true; },
      [&](std::uint32_t place) -> std::string_view { return ids[place].id; });
  for (std::uint32_t place : earlier) superseded[place] = 1;
  for (std::size_t place = 0; place < ids.size(); ++place) {
    if (!superseded[place]) slot_count = std::max<std::size_t>(slot_count, std::size_t{ids[place].slot} + 1);
  }
  std::vector<std::uint32_t> owner(slot_count, NO_ID);
  for (std::size_t place = 0; place < ids.size(); ++place) {
    if (!superseded[place]) owner[ids[place].slot] = static_cast<std::uint32_t>(place);
  }
  return owner;
}

// The table straight from the main file's lists and the vector file's rows:
// each slot's record is made where the table builds its entry, on all
// cores.
void restore_from_views(ruvo::file::RuvoSnapshot& snapshot, std::size_t slot_count,
                        std::uint32_t dimensions, RecordStore& records) {
  std::vector<std::uint32_t> owner = owners_of_slots(snapshot.id_views, slot_count);
  for (std::uint32_t slot : snapshot.deleted) {
    if (slot < slot_count) owner[slot] = NO_ID;
  }
  const std::vector<ruvo::manifest::MetadataView>& metadata = snapshot.metadata_views;
  std::vector<std::uint32_t> described(metadata.empty() ? 0 : slot_count, NO_ID);
  for (std::size_t place = 0; place < metadata.size(); ++place) {
    if (metadata[place].slot < slot_count) described[metadata[place].slot] = static_cast<std::uint32_t>(place);
  }
  records.restore_rows(
      slot_count,
      [&](std::size_t slot, RecordStore::SlotRecord& record) {
        if (owner[slot] == NO_ID) return false;
        record.id = snapshot.id_views[owner[slot]].id;
        // Metadata still as text goes in as text: the table parses a
        // record's when it is first read.
        if (!described.empty() && described[slot] != NO_ID) record.metadata_text = metadata[described[slot]].json;
        return true;
      },
      snapshot.vector_rows, dimensions, snapshot.vector_rows_owner);
  snapshot.id_views = {};
  snapshot.metadata_views = {};
}

}  // namespace

void build_initial_records(RecoveryContext& context, std::uint32_t dimensions,
                           RecordStore& records) {
  ruvo::file::RuvoSnapshot& snapshot = context.snapshot;
  const std::size_t row_bytes = std::size_t{dimensions} * sizeof(float);
  const std::size_t stored_rows = row_bytes == 0 ? 0 : snapshot.vector_rows.size() / row_bytes;
  std::size_t slot_count = std::max(snapshot.vectors.size(), stored_rows);
  // A deleted slot stays empty, and so does a vector without an id: a row
  // that an interrupted checkpoint wrote ahead of the ids that belong to
  // it; its record, if acknowledged, is still in the log (recovery rules 2
  // and 4, docs/architecture.md).
  if (!snapshot.id_views.empty() && snapshot.vectors.empty() && snapshot.metadata.empty() &&
      snapshot.metadata_text.empty()) {
    restore_from_views(snapshot, slot_count, dimensions, records);
    return;
  }
  std::vector<std::optional<RecordStore::SlotRecord>> slots;
  if (!snapshot.id_views.empty()) {
    const std::vector<std::uint32_t> owner = owners_of_slots(snapshot.id_views, slot_count);
    slots.resize(slot_count);
    for (std::size_t s = 0; s < owner.size(); ++s) {
      if (owner[s] != NO_ID) slots[s].emplace().id = snapshot.id_views[owner[s]].id;
    }
  } else {
    for (const auto& [id, slot] : snapshot.id_to_slot) {
      slot_count = std::max<std::size_t>(slot_count, std::size_t{slot} + 1);
    }
    slots.resize(slot_count);
    for (const auto& [id, slot] : snapshot.id_to_slot) slots[slot].emplace().id = id;
  }
  for (std::uint32_t slot : snapshot.deleted) {
    if (slot < slot_count) slots[slot].reset();
  }
  snapshot.id_views = {};
  snapshot.id_to_slot = {};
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
  for (const ruvo::manifest::MetadataView& view : snapshot.metadata_views) {
    if (view.slot < slot_count && slots[view.slot] && !slots[view.slot]->metadata) {
      slots[view.slot]->metadata_text = view.json;
    }
  }
  snapshot.metadata = {};
  snapshot.metadata_text = {};
  snapshot.metadata_views = {};

  if (snapshot.vectors.empty()) {
    records.restore_rows(std::move(slots), snapshot.vector_rows, dimensions, snapshot.vector_rows_owner);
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
