// StoreDurability: how a store reaches its database files. It holds the
// backend handle and the database path of a persistent store, the repairs
// its open made, the count of changes with whether the files hold them all,
// and whether a compaction renumbered the slots since the files last held
// them all; it runs the log writes, the syncs and the checkpoints. An
// in-memory store has one too, without handle or path: the store calls no
// log write then (the calls that say so do nothing in memory), and the
// change count still tells whether the last flush saw every change.
//
// Invariants:
// - The handle is set at most once, at construction or by attach, and the
//   path only by attach, before the store is shared; the backend is never
//   replaced, so the syncs wait on it without its lock.
// - A log write is made durable before its operation returns: a single
//   write requests a sync ticket under the backend lock and waits for it
//   without the lock, so that concurrent writers share one sync; a list
//   (edges, deletions, a text list) is synced once, after its last record.
// - A failed checkpoint puts the dirty slots it took back into the table,
//   so that the next checkpoint writes them; only a checkpoint that
//   succeeded lets the table read its rows from the vector file.
// - The incremental checkpoint runs only while the database has a vector
//   file and no compaction renumbered the slots since the last checkpoint
//   that wrote them all; otherwise the full one runs.
// - The files hold everything exactly while the change count has the value
//   saved by the last flush that left them complete, or by an open that
//   found them complete (change_count.h).
//
// Locking: the backend lock (StorageHandle::lock) comes last in the store's
// lock order: write_lock, then the text index lock, then an id's write
// lock, then the record table's slot lock (shared), then the engine lock,
// then the metadata index lock, then the backend lock (vector_store.h). The
// log writes, the reading of the logged texts and put_config take it
// exclusive, the reads of log and file state shared; wait_synced takes no
// lock. The features' locks (token storage, sparse
// index, edge store) are never held with it, except by the checkpoints:
// they run with write_lock held exclusive, and the one that rewrites the
// main file serialises the metadata index and the features under their
// read locks while it holds the backend lock. The backend lock lets a
// waiting writer in before the readers that come after it
// (base::WriterFirstMutex): no path takes it shared while it already holds
// it. The change count and the renumbering flag are atomics, read and
// written under no lock.
//
// Errors are StoreErrors wrapping the backend's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/function_ref.h"
#include "src/base/writer_first_mutex.h"
#include "src/ruvo/checkpoint_options.h"
#include "src/ruvo/storage_backend.h"
#include "src/types/metric.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/change_count.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/store_feature.h"

namespace ruvonex::vector::store {

// A persistent store's backend behind its read-write lock: writers of the
// log hold it exclusive, readers of counters shared. The segment manager
// will hold a second reference to the same handle. A waiting log writer
// goes before readers that come after it; a shared holder only reads the
// backend and never takes the lock again.
struct StorageHandle {
  explicit StorageHandle(std::unique_ptr<ruvo::StorageBackend> b) : backend(std::move(b)) {}
  base::WriterFirstMutex lock;
  const std::unique_ptr<ruvo::StorageBackend> backend;  // Guarded by lock
};

// An insert that finds this many records in the log runs the log-size
// checkpoint.
inline constexpr std::uint64_t WAL_CHECKPOINT_RECORDS = 10'000;

// Whether a log write is made durable before its operation returns, or
// left to its caller's sync (StoreDurability::sync).
enum class LogSync { Now, Later };

// One insert record of a list: the metadata is the JSON text that the
// store's check_storable returned.
struct LoggedInsert {
  std::string_view id;
  std::span<const float> vector;
  std::string_view metadata_json;
  std::optional<std::string_view> text;
};

// The header values a checkpoint hands the backend before it writes.
struct HeaderValues {
  std::uint32_t dimensions = 0;  // 0: not fixed yet, left as the file has it
  std::uint16_t hnsw_m = 0;
  std::uint16_t hnsw_ef_construction = 0;
  std::uint16_t hnsw_ef_search = 0;
  types::Metric metric = types::Metric::L2;
};

class StoreDurability {
 public:
  // A persistent store's part when handle is given, else an in-memory one's.
  explicit StoreDurability(std::shared_ptr<StorageHandle> handle) : storage_(std::move(handle)) {}
  StoreDurability(const StoreDurability&) = delete;
  StoreDurability& operator=(const StoreDurability&) = delete;

  // ---- the opener's steps, before the store is shared ----

  // Makes an in-memory store's part persistent: the backend handle and the
  // database path P as the caller passed it to open.
  void attach(std::shared_ptr<StorageHandle> handle, std::string path);
  // One sentence telling what the open rebuilt because a file was damaged.
  void add_open_repair(std::string repair) { open_repairs_.push_back(std::move(repair)); }
  // The open found the files complete: nothing to replay, nothing rebuilt.
  void mark_files_complete() { changes_.mark_saved(changes_.read()); }

  // ---- state ----

  bool is_persistent() const { return storage_ != nullptr; }
  // The database path as the caller passed it to open; none in memory.
  const std::optional<std::string>& path() const { return path_; }
  // The handle, for the engine's second reference; null in memory.
  const std::shared_ptr<StorageHandle>& handle() const { return storage_; }
  // What the open rebuilt from other files, one sentence each; each call
  // hands them over once.
  std::vector<std::string> take_open_repairs();

  // ---- change counting (change_count.h) ----

  // Held by every operation that changes what a flush writes while it runs.
  ChangeCount::Note note_change() { return changes_.note(); }
  // The count now; a flush reads it before it writes anything.
  std::uint64_t change_count() const { return changes_.read(); }
  // A flush that read `at` before it wrote anything left the files complete.
  void mark_saved(std::uint64_t at) { changes_.mark_saved(at); }
  // No change since the last complete flush of this session, or since an
  // open that found the files complete.
  bool files_hold_everything() const { return changes_.files_hold_everything(); }
  // A compaction renumbered the slots: until a full checkpoint writes them
  // all, no incremental or vectors-only checkpoint may run.
  void note_slots_renumbered() { slots_renumbered_.store(true); }
  bool slots_renumbered() const { return slots_renumbered_.load(); }

  // ---- the log; persistent stores only ----

  // Appends the insert record; with LogSync::Now also starts its sync and
  // returns the ticket to hand to wait_synced (0 for Later).
  std::uint64_t log_insert(std::string_view id, std::span<const float> vector, std::string_view metadata_json,
                           std::optional<std::string_view> text, LogSync sync);
  // Returns once the log records of the ticket are durable. Takes no lock,
  // so that concurrent inserts share a sync.
  void wait_synced(std::uint64_t ticket);
  // log_insert with LogSync::Now, then wait_synced.
  void log_insert_and_sync(std::string_view id, std::span<const float> vector, std::string_view metadata_json,
                           std::optional<std::string_view> text = std::nullopt) {
    wait_synced(log_insert(id, vector, metadata_json, text, LogSync::Now));
  }
  // Appends count insert records, record_at(i) giving the i-th (a
  // LoggedInsert), in order, and then requests one sync for them all;
  // returns its ticket (0 without records). `logged` tells how many records
  // the log took, also when an append fails, which is thrown.
  template <typename RecordAt>
  std::uint64_t log_inserts(std::size_t count, RecordAt&& record_at, std::size_t& logged) {
    logged = 0;
    try {
      std::unique_lock lock(storage_->lock);
      for (; logged < count; ++logged) {
        const LoggedInsert record = record_at(logged);
        storage_->backend->log_insert(record.id, record.vector, record.metadata_json, record.text);
      }
      return logged == 0 ? 0 : storage_->backend->request_sync();
    } catch (const std::exception& e) {
      throw StoreError(e);
    }
  }
  // A delete batch's log: the features' writes, then a delete record per
  // deleted record, then one sync.
  void log_deletions(std::span<const LogWrite> feature_writes, std::span<const DeletedRecord> deleted);
  // Runs write on the backend under its lock held exclusive, then syncs
  // the log once: the edge writes' records.
  void log_and_sync(base::FunctionRef<void(ruvo::StorageBackend&)> write);
  // Syncs the log; nothing for an in-memory store.
  void sync();
  // Calls fn, under the backend lock held exclusive, for every insertion
  // and deletion the log holds, in log order, with the text an insertion
  // carries (StorageBackend::for_each_logged_text).
  void for_each_logged_text(
      const std::function<void(std::string_view id, std::optional<std::string_view> text)>& fn) const;
  // The log holds WAL_CHECKPOINT_RECORDS records or more.
  bool wal_full() const;
  // Records in the log; 0 in memory.
  std::uint64_t wal_len() const;

  // ---- the files ----

  // Throws StoreError "Database file was removed or replaced while the
  // database was open" (naming the main file) when the store's path no
  // longer names the main file it holds open and locked: its files were
  // removed, and another database may live there now. Every step that
  // writes into the database's folder (the text commit, the segments
  // save, the checkpoints) asks first, so such a store writes nothing
  // there. Nothing for an in-memory store.
  void check_files_in_place() const;
  // Whether check_files_in_place would throw.
  bool files_replaced() const;
  // Sets a value of the configuration map; nothing for an in-memory store.
  void put_config(std::string_view key, std::uint64_t value);

  // What decides the kind of the log-size checkpoint.
  struct FileState {
    bool has_vec_file = false;
    // The last rewrite of the main file has not emptied the log, so only
    // a rewrite may checkpoint it (StorageBackend::log_under_main_file_epoch).
    bool log_under_main_file_epoch = false;
  };
  // Read under the backend lock held shared; all false in memory.
  FileState file_state() const;

  // ---- checkpoints; write_lock held exclusive by the caller ----

  // Under the backend lock held exclusive: hands the backend the header
  // values, takes the table's dirty slots and the options that options_of
  // returns (the blobs, which it serialises under their own locks and which
  // must outlive the call), and runs the incremental checkpoint, or the full
  // one while the database has no vector file or the slots were renumbered.
  // A failure puts the dirty slots back and is thrown. Then the table reads
  // the rows the vector file holds for a batch's slots. Nothing for an
  // in-memory store.
  void checkpoint_records(const HeaderValues& header, RecordStore& records,
                          base::FunctionRef<ruvo::file::CheckpointOptions()> options_of);
  // Under the backend lock held exclusive: takes the dirty slots and, when
  // there are any, writes only their rows and the records snapshot and
  // empties the log, leaving the main file alone. A failure puts the slots
  // back and is thrown. A persistent store with a vector file only.
  void checkpoint_vectors_only(RecordStore& records);

 private:
  // The caller holds storage_->lock; see RecordStore::adopt_file_rows.
  void adopt_vector_file_rows(RecordStore& records) const;

  // Present for a persistent store; set at most once, before the store is
  // shared.
  std::shared_ptr<StorageHandle> storage_;
  // The database path P of a persistent store; set once by the opener.
  std::optional<std::string> path_;
  // See take_open_repairs; set by the opener before the store is shared.
  std::vector<std::string> open_repairs_;
  // The changes, and whether the files hold them all.
  ChangeCount changes_;
  // A compaction renumbered the slots since the last checkpoint that wrote
  // them all.
  std::atomic<bool> slots_renumbered_{false};
};

}  // namespace ruvonex::vector::store
