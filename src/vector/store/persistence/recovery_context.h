// What an open reads from the database files before it builds anything, and
// the record table it builds from that.
#pragma once

#include <cstdint>
#include <vector>

#include "src/ruvo/file.h"
#include "src/ruvo/recovery.h"
#include "src/types/metric.h"
#include "src/vector/hnsw/types.h"
#include "src/vector/store/record_store.h"

namespace ruvonex::vector::store::persistence {

struct RecoveryContext {
  ruvo::file::RuvoSnapshot snapshot;
  bool slim_snapshot_loaded = false;            // P.records was read and applied
  std::uint64_t slim_wal_epoch = 0;             // its log epoch; 0 without one
  std::vector<std::uint32_t> slim_dirty_slots;  // its changed slots, ascending
  hnsw::types::HNSWParams hnsw_params;          // m and ef_construction from the header
  std::uint32_t ef_search = 0;
  types::Metric distance_metric = types::Metric::L2;
  bool quantization = false;
  std::uint32_t dimensions = 0;
};

// Reads the main file, P.vecs and (when not older than the main file)
// P.records through the opened handle, in bulk form: the snapshot's vector
// rows point into the handle's mapping, so the handle outlives the context.
// Problems with P.records or P.vecs fall back to the main file; nothing is
// written.
RecoveryContext load_recovery_context(ruvo::file::RuvoFile& file);

// Fills records from the context's snapshot: a slot that is deleted, or
// that has a vector but no id, is empty; a slot with an id holds that id
// with its vector (empty when none was stored) and metadata; the slot count
// covers every vector and id. The vectors and metadata move (or are copied
// from the mapping) out of the context's snapshot into the records.
void build_initial_records(RecoveryContext& context, std::uint32_t dimensions,
                           RecordStore& records);

}  // namespace ruvonex::vector::store::persistence
