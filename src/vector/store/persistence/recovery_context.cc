#include "src/vector/store/persistence/recovery_context.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ruvonex::vector::store::persistence {

RecoveryContext load_recovery_context(const ruvo::file::RuvoFile& file) {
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

void build_initial_records(const RecoveryContext& context, std::uint32_t dimensions,
                           RecordStore& records) {
  const ruvo::file::RuvoSnapshot& snapshot = context.snapshot;
  const std::unordered_set<std::uint32_t> deleted(snapshot.deleted.begin(),
                                                  snapshot.deleted.end());
  std::size_t slot_count = snapshot.vectors.size();
  std::unordered_map<std::uint32_t, const std::string*> slot_to_id;
  slot_to_id.reserve(snapshot.id_to_slot.size());
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    slot_to_id.insert_or_assign(slot, &id);
    slot_count = std::max<std::size_t>(slot_count, std::size_t{slot} + 1);
  }

  std::vector<std::optional<Record>> slots(slot_count);
  for (std::size_t s = 0; s < slot_count; ++s) {
    const auto slot = static_cast<std::uint32_t>(s);
    if (deleted.contains(slot)) continue;
    const std::optional<std::vector<float>>* vector =
        s < snapshot.vectors.size() ? &snapshot.vectors[s] : nullptr;
    const bool has_vector = vector != nullptr && vector->has_value();
    // A vector without an id is a row that an interrupted checkpoint wrote
    // ahead of the ids that belong to it; its record, if acknowledged, is
    // still in the log.
    const auto id = slot_to_id.find(slot);
    if (id == slot_to_id.end()) continue;

    Record record;
    record.id = *id->second;
    if (has_vector) record.vector = **vector;
    if (const auto metadata = snapshot.metadata.find(slot); metadata != snapshot.metadata.end()) {
      record.metadata = metadata->second;
    }
    slots[s] = std::move(record);
  }
  records.restore(std::move(slots), dimensions);
}

}  // namespace ruvonex::vector::store::persistence
