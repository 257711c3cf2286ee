#include "src/vector/store/persistence/recovery_context.h"

#include <algorithm>
#include <optional>
#include <string>

namespace ruvonex::vector::store::persistence {

RecoveryContext load_recovery_context(ruvo::file::RuvoFile& file) {
  ruvo::file::RecoveryState state = ruvo::file::load_recovery_state(file);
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
  std::size_t slot_count = snapshot.vectors.size();
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    slot_count = std::max<std::size_t>(slot_count, std::size_t{slot} + 1);
  }
  std::vector<const std::string*> slot_to_id(slot_count, nullptr);
  for (const auto& [id, slot] : snapshot.id_to_slot) slot_to_id[slot] = &id;
  for (std::uint32_t slot : snapshot.deleted) {
    if (slot < slot_count) slot_to_id[slot] = nullptr;
  }

  std::vector<std::optional<Record>> slots(slot_count);
  for (std::size_t s = 0; s < slot_count; ++s) {
    // A deleted slot stays empty, and so does a vector without an id: a row
    // that an interrupted checkpoint wrote ahead of the ids that belong to
    // it; its record, if acknowledged, is still in the log.
    if (slot_to_id[s] == nullptr) continue;
    Record record;
    record.id = *slot_to_id[s];
    if (s < snapshot.vectors.size() && snapshot.vectors[s]) {
      record.vector = std::move(*snapshot.vectors[s]);
    }
    const auto slot = static_cast<std::uint32_t>(s);
    if (const auto metadata = snapshot.metadata.find(slot); metadata != snapshot.metadata.end()) {
      record.metadata = std::move(metadata->second);
    }
    slots[s] = std::move(record);
  }
  // The vectors and metadata now live in the records.
  snapshot.vectors = {};
  snapshot.metadata = {};
  records.restore(std::move(slots), dimensions);
}

}  // namespace ruvonex::vector::store::persistence
