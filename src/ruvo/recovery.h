// What the database files hold about the store's records, gathered at open
// before any in-memory structure is built.
//
// The main file is the base; P.vecs supplies the vectors when the
// configuration says the database has a vector file; P.records replaces the
// main file's ids, tombstones and metadata when it is newer than the main
// file. Nothing is written and the log is not touched.
//
// Format: docs/storage_format.md
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/ruvo/bitmap.h"
#include "src/ruvo/checkpoint_options.h"
#include "src/ruvo/file.h"
#include "src/ruvo/records_snapshot.h"
#include "src/types/json_value.h"
#include "src/types/metric.h"

namespace ruvonex::ruvo::file {

using Blob = std::vector<std::uint8_t>;

// How the records come out of the files (RecordForm, declared with the
// records snapshot). PerSlot gives every vector and every metadata value as
// an object of its own. Bulk leaves the vector
// file's rows where the mapping has them (vector_rows, with vectors left
// empty) and the main file's metadata as JSON text (metadata_text), for a
// caller that builds its table in one pass and keeps nothing of a slot no
// id owns (the bulk form may leave rows and metadata of such slots in); a
// database without a vector file still gets its vectors per slot.
struct RuvoSnapshot {
  std::vector<std::optional<std::vector<float>>> vectors;  // indexed by slot
  // Bulk form: P.vecs as mapped, whole rows of `dimensions` little-endian
  // f32 values indexed by slot; valid while the file stays open, or while
  // vector_rows_owner is held. A row is meaningful only for a slot an id
  // owns.
  std::span<const std::uint8_t> vector_rows;
  std::shared_ptr<const void> vector_rows_owner;
  std::unordered_map<std::string, std::uint32_t> id_to_slot;
  std::vector<std::uint32_t> deleted;  // ascending
  std::unordered_map<std::uint32_t, types::JsonValue> metadata;
  // Bulk form: metadata read from the main file or P.records, still as
  // text; text that does not parse stands for no metadata.
  std::unordered_map<std::uint32_t, std::string> metadata_text;
  // Bulk form from a main file opened with manifest::RecordTable::Views,
  // when P.records is not used: its ids and metadata as it lists them
  // (id_to_slot and metadata_text stay empty), viewing its mapping, so
  // valid until the file is next rewritten. A repeated id or slot counts
  // at its last place.
  std::vector<manifest::IdView> id_views;
  std::vector<manifest::MetadataView> metadata_views;
  std::uint32_t dimensions = 0;
  std::optional<Blob> hnsw_bytes;
  std::optional<Blob> metadata_index_bytes;
  std::optional<Blob> multivec_bytes;
  std::optional<Blob> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  std::optional<Blob> sparse_index_bytes;
  std::optional<Blob> edge_store_bytes;
};

// The recovery state of one open; the store adds its HNSW defaults to make
// its recovery context.
struct RecoveryState {
  RuvoSnapshot snapshot;
  bool slim_snapshot_loaded = false;      // P.records was read and applied
  std::uint64_t slim_wal_epoch = 0;       // P.records' log epoch, 0 without one
  std::vector<std::uint32_t> slim_dirty_slots;  // ascending
  std::uint32_t hnsw_m = 0;               // from the header, as the handle holds it
  std::uint32_t hnsw_ef_construction = 0;
  std::uint32_t hnsw_ef_search = 0;
  types::Metric distance_metric = types::Metric::L2;
  bool quantization = false;              // "quantization" is exactly 1
  std::uint32_t dimensions = 0;
};

// The snapshot of the main file (and P.vecs), with the given extra slots
// counted as live when zero rows of P.vecs are judged.
RuvoSnapshot load_persisted_snapshot_with_live_slots(RuvoFile& file,
                                                     const Bitmap* extra_live_slots,
                                                     RecordForm form = RecordForm::PerSlot);

// Reads everything above from an opened handle. P.records is used when its
// log epoch is above the main file's, or, for a main file without one, when
// it is not older. It fails, naming P.records, when the log's epoch shows
// that P.records holds records found nowhere else and it is missing, older
// or damaged, and when it is damaged and nothing shows the opposite; and,
// naming P.vecs, when the vector file is shorter than the records it
// holds. While the log's epoch is unknown it takes the next epoch above
// those of the main file and P.records.
RecoveryState load_recovery_state(RuvoFile& file, RecordForm form = RecordForm::PerSlot);

// min(d, bytes / 4) little-endian f32 values from the start of bytes.
std::vector<float> read_vector_from_bytes(std::span<const std::uint8_t> bytes, std::uint32_t d);

}  // namespace ruvonex::ruvo::file
