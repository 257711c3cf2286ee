// The steps of an open that reach into the store under construction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/ruvo/file.h"
#include "src/vector/store/persistence/recovery_context.h"
#include "src/vector/store/persistence/wal_replay.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::persistence {

class StoreBuilder {
 public:
  // Opens (or creates, without a main file) the database and recovers it;
  // reopen carries the settings that open_with_options applies, or null.
  static std::unique_ptr<VectorStore> open(const std::string& path,
                                           const VectorStoreOptions* reopen);
  // A new, empty database from every option.
  static std::unique_ptr<VectorStore> create(const std::string& path,
                                             const VectorStoreOptions& options);
  // Gives an in-memory store the database files at path: the existing
  // main file, or a new one carrying the store's settings.
  static std::unique_ptr<VectorStore> persist(std::unique_ptr<VectorStore> store,
                                              const std::string& path);
  // Fixes the dimension of a store that has none, also in the handle.
  static void set_missing_dimensions(VectorStore& store, std::size_t dimensions);

 private:
  // The settings of a new main file for the store.
  static ruvo::file::NewDatabaseSettings new_database_settings(const VectorStore& store);
  // Makes the handle the store's storage and the engine's.
  static void attach(VectorStore& store, const std::string& path,
                     std::unique_ptr<ruvo::file::RuvoFile> file);
  // The engine over the recovered record table: the saved segments (as
  // loaded from the segments folder, or none when it is missing or
  // unreadable) when they still describe it (plus the delta slots' vectors
  // when only those are missing), else a parallel rebuild from the live
  // records; none without live records or dimension. Returns whether the
  // saved segments (or their absence, with nothing to index) serve as they
  // are.
  static bool initialize_segments(VectorStore& store, const ruvo::file::RuvoFile& file,
                                  const std::vector<std::uint32_t>& delta,
                                  const RecoveryContext& context,
                                  std::optional<SegmentManager> saved);
  // Applies the log's text operations to the reopened text index in log
  // order and commits it, so that it holds every acknowledged text and no
  // deleted id; creates the index when the log holds texts and there is
  // none. The text index's errors fail the open.
  static void restore_logged_texts(VectorStore& store,
                                   const std::vector<TextOperation>& operations);
  // The metadata index from its blob (decoded is the blob's index when it
  // was decoded ahead, or none) when the blob still describes the record
  // table, else rebuilt from the live records. Returns whether the blob
  // served.
  static bool initialize_metadata_index(VectorStore& store, const RecoveryContext& context,
                                        const WalReplay& replay,
                                        std::optional<metadata::MetadataIndex> decoded);
  // Restores every feature of the store, in its fixed order, from the main
  // file's blobs and the log's edge writes: multi-vector tokens (empty when
  // their blobs are missing or damaged), the sparse index and the edge store
  // (the log's edge deletions and then its edge insertions applied). A
  // damaged sparse or edge blob fails the open. The text index, which has
  // no blob, was reopened before (restore_logged_texts).
  static void initialize_secondary_structures(VectorStore& store, const RecoveryContext& context,
                                              WalReplay replay);
};

}  // namespace ruvonex::vector::store::persistence
