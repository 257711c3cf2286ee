// The interface from a persistent store to its database files.
//
// Every call that changes the backend expects the caller to hold the store's
// backend lock exclusive; the getters need it shared. Failures throw
// RuvoError, which the store turns into its own error with the text kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "src/base/mapping.h"
#include "src/ruvo/bitmap.h"
#include "src/ruvo/checkpoint_options.h"
#include "src/ruvo/record_source.h"
#include "src/types/json_value.h"
#include "src/types/metric.h"

namespace ruvonex::ruvo {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual std::uint32_t dimensions() const = 0;
  virtual types::Metric metric() const = 0;
  // The setters change the in-memory header only; the next main-file
  // rewrite writes them.
  virtual void set_dimensions(std::uint32_t dimensions) = 0;
  virtual void set_metric(types::Metric metric) = 0;
  virtual void set_hnsw_params(std::uint16_t m, std::uint16_t ef_construction,
                               std::uint16_t ef_search) = 0;
  // The log operations append one record and do not sync; call sync() after.
  // metadata_json: the record's metadata as JSON text (the caller has
  // serialised it once, for its checks and the log alike). text: the
  // record's text for the text index, logged with the record so that replay
  // restores it; none for a record inserted without text.
  virtual void log_insert(std::string_view id, std::span<const float> vector, std::string_view metadata_json,
                          std::optional<std::string_view> text) = 0;
  virtual void log_delete(std::string_view id) = 0;
  // metadata: the edge's metadata bytes (JSON text), or none.
  virtual void log_insert_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type, float weight,
                               std::optional<std::span<const std::uint8_t>> metadata) = 0;
  virtual void log_delete_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type) = 0;
  // Always fails: "RuvoFile::checkpoint requires a snapshot (use
  // checkpoint_from_snapshot)". Use the three checkpoints below.
  virtual void checkpoint() = 0;
  // Forces the log to disk.
  virtual void sync() = 0;
  // Starts forcing the records logged so far to disk and returns at once,
  // with a ticket for wait_synced. A backend without a background sync
  // syncs here and hands out ticket 0.
  virtual std::uint64_t request_sync() {
    sync();
    return 0;
  }
  // Returns once the records of the ticket are on disk, or throws the
  // sync's failure. Called without the backend lock, so that writers
  // waiting at the same time share one sync.
  virtual void wait_synced(std::uint64_t /*ticket*/) {}
  virtual void put_config(std::string_view key, std::uint64_t value) = 0;
  // Records in the log.
  virtual std::uint64_t wal_len() const = 0;
  // The vector file is mapped, so the incremental checkpoints can run.
  virtual bool has_vec_file() const = 0;
  // The log is still under the epoch that the main file stored: the rewrite
  // that wrote the main file did not empty it (it stopped or failed in
  // between). checkpoint_vectors_only refuses then, and a rewrite takes its
  // place.
  virtual bool log_under_main_file_epoch() const { return false; }
  // Throws when the database's path no longer names the main file this
  // backend holds open and locked: the files were removed, and perhaps
  // another database made there, while this one was open. A checkpoint
  // then would write over that database's files, so the store asks first.
  virtual void check_files_in_place() const {}
  // Writes the dirty rows into the vector file and the records snapshot and
  // empties the log, without rewriting the main file.
  virtual void checkpoint_vectors_only(const RecordSource& records, const Bitmap& dirty) = 0;
  // Writes the dirty rows into the vector file, then rewrites the main file.
  virtual void checkpoint_incremental(const RecordSource& records, const Bitmap& dirty,
                                      const file::CheckpointOptions& options) = 0;
  // Rewrites the vector file from every slot, then the main file.
  virtual void checkpoint_full(const RecordSource& records,
                               const file::CheckpointOptions& options) = 0;
  // The vector file's mapping as the last checkpoint left it (row s: slot
  // s's vector as little-endian f32 values; the rows of deleted slots may
  // be stale), which stays valid while held; null without a vector file.
  virtual std::shared_ptr<const base::ReadOnlyMapping> vec_mapping() const { return nullptr; }
  // Calls fn for every record insertion and deletion the log holds, in log
  // order, with the id and the text an insertion carries (none for one
  // without text and for a deletion): what the text index must hold for
  // the ids the log names. Records that do not decode are passed over.
  virtual void for_each_logged_text(
      const std::function<void(std::string_view id, std::optional<std::string_view> text)>& /*fn*/) const {}
};

}  // namespace ruvonex::ruvo
