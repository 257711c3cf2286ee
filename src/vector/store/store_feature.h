// StoreFeature: an optional structure of a store keyed by the record table's
// slots or ids (multi-vector tokens, sparse vectors, edges, the text index).
// Each feature owns its data and its lock, and follows the record table
// through the events below, which the store raises once per operation
// (never once per record of a batch).
//
// The store raises every event to its features in one fixed order:
// multi-vector tokens, then sparse vectors, then edges, then the text
// index. Restoring at open and the deletion log follow that order too, so
// the log records a delete batch writes, and the blobs a checkpoint writes,
// never depend on which feature was asked first by chance.
//
// A feature takes only its own lock inside an event; the store calls the
// events after write_lock and never while it holds another structure's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/ruvo/checkpoint_options.h"
#include "src/ruvo/recovery.h"
#include "src/ruvo/storage_backend.h"
#include "src/vector/store/edge_store/edge_store.h"
#include "src/vector/store/record_store.h"

namespace ruvonex::vector::store {

// A replaced record: its old slot is tombstoned and its new slot appended.
struct SlotMove {
  std::uint32_t old_slot;
  std::uint32_t new_slot;
};

// A deleted record; the id is borrowed for the event's duration.
struct DeletedRecord {
  std::string_view id;
  std::uint32_t slot;
};

// Old slot to new slot for every live record of a compaction.
using SlotMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// A log write a feature asks for; the store runs them under the backend
// lock, in feature order, before it logs the record deletions.
using LogWrite = std::function<void(ruvo::StorageBackend&)>;

// A blob a feature keeps in the main file. Each key has one place there,
// the same for the checkpoint that writes it and the open that reads it
// (store_feature.cc lists them).
enum class BlobKey : std::uint8_t {
  MultiVectors,        // every record's token vectors, one array
  MultiVectorOffsets,  // each slot's range of tokens in that array
  SparseIndex,
  EdgeStore,
};

// The features' serialized data for one checkpoint: the blobs by key, and
// the encoder settings of a multi-vector store, which go to the
// configuration map. A key without blob is dropped from the rewritten main
// file.
struct FeatureBlobs {
  using Blob = std::vector<std::uint8_t>;
  // At most one blob per key, in the order the features wrote them.
  std::vector<std::pair<BlobKey, Blob>> blobs;
  std::optional<ruvo::file::PersistedMuveraConfig> multivec_config;

  // Gives key the blob, replacing one it had.
  void put(BlobKey key, Blob blob);
  // The blob of key, or nullptr.
  const Blob* find(BlobKey key) const;
  // Borrows the blobs into options; this must outlive the options' use.
  void lend_to(ruvo::file::CheckpointOptions& options) const;
};

// What an open recovered for the features: the main file's blobs and the
// edge writes replayed from the log.
struct FeatureRestore {
  const ruvo::file::RuvoSnapshot& snapshot;
  // The main file's blob of key, or nullptr when it holds none.
  const FeatureBlobs::Blob* blob(BlobKey key) const;
  // The logged edge inserts minus later logged deletions; none when the log
  // held no edge insert.
  std::optional<edge_store::EdgeStore> logged_edges;
  // Every logged edge deletion, in log order.
  std::vector<edge_store::EdgeTriple> logged_edge_deletes;
};

class StoreFeature {
 public:
  virtual ~StoreFeature() = default;

  // Records were replaced; moves are in the order the records were written.
  virtual void on_replaced(std::span<const SlotMove> moves) = 0;
  // Records were deleted (already tombstoned in the table). Log writes the
  // deletion implies are appended to log; a store without backend drops
  // them.
  virtual void on_deleted(std::span<const DeletedRecord> deleted, std::vector<LogWrite>& log) = 0;
  // The deletions' log records, the features' log writes first, were
  // written and synced (logged), or that failed (never for a store without
  // backend, where logged is true). Nothing by default.
  virtual void on_deletions_logged(std::span<const DeletedRecord> /*deleted*/, bool /*logged*/) {}
  // The table was compacted; records holds the renumbered live records.
  virtual void on_compacted(const SlotMap& old_to_new, const RecordStore& records) = 0;
  // Whether the feature holds data that lives in the main file's blobs, so
  // that a checkpoint must rewrite the main file.
  virtual bool has_data() const = 0;
  // Serializes the feature's data into blobs under its read lock.
  virtual void write_blobs(FeatureBlobs& blobs) const = 0;
  // Replaces the feature's data by what the open recovered; runs before the
  // store is shared. Throws StoreError for a blob the feature cannot lose.
  virtual void restore(FeatureRestore& input) = 0;
};

}  // namespace ruvonex::vector::store
