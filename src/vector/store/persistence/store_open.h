// Opening and creating persistent stores.
//
// A database at the path P (as the caller passed it) is the main file
// (P itself when P's last component ends in ".ruvo", else P + ".ruvo"),
// P.wal with P.wal.meta, P.vecs, P.records and the segments directory
// P.segments. The returned store holds the main file's exclusive lock until
// it is destroyed: a second open of the same database, in this process or
// another, fails with "Database is locked by another process".
//
// An open runs, in order: open or create the main file with its lock; open
// the log; read the main file, P.vecs and P.records; build the record
// table; replay the log; load the HNSW segments (or rebuild the engine
// when they do not match the record table); reopen the text index when its
// folder (text_index_folder) exists, with the default writer budget;
// restore the metadata index.
// Every failure is a StoreError carrying the lower error's text; whatever
// was built is dropped and the lock released.
//
// Formats: docs/storage_format.md, docs/segments_format.md
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::persistence {

// The database at path, created with dimension 0 when it has no main file.
// The stored m, ef_construction, ef_search, metric and quantization apply.
std::unique_ptr<VectorStore> open(const std::string& path);

// open, then gives a store without a dimension the given one.
std::unique_ptr<VectorStore> open_with_dimensions(const std::string& path,
                                                  std::uint32_t dimensions);

// When the main file exists: open, with a missing dimension taken from
// options and options' ef_search, rescore, oversample and memory limit
// applied (the other options are ignored: the stored ones stay in force).
// Otherwise a new database with every option, written to the main file at
// creation (path itself may be an existing directory), with its text index
// created on disk when the options carry a text search configuration. Fails with
// "dimensions overflow u32" for a dimension that does not fit 32 bits.
std::unique_ptr<VectorStore> open_with_options(const std::string& path,
                                               const VectorStoreOptions& options);

// Gives an in-memory store (a new multi-vector store, say) database files
// at path: the main file there, or a new one with the store's settings.
// Fails with "Store already has persistence enabled" for a store that has
// files, or with the file error.
std::unique_ptr<VectorStore> persist(std::unique_ptr<VectorStore> store, const std::string& path);

// The segments directory of the database at path.
std::string segments_dir_for(const std::string& path);

// Removes the database at path (as given to open) from disk: its main file
// first, then its log and the log's epoch file, vector file, records
// snapshot, segments directory, text index folder and the folder at path
// (named collections), so that a database created there later starts empty. Only
// the main file's removal fails (RuvoError, with nothing else removed); the
// rest is removed as far as it can be. A missing main file is no error.
void remove_database(const std::string& path);

}  // namespace ruvonex::vector::store::persistence
