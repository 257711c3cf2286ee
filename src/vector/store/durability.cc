/*
 * Passes log writes, syncs and checkpoints to the backend while holding storage_->lock;
 * wait_synced alone goes without it, using the ticket log_insert drew. A checkpoint takes the
 * dirty slots from the record table, hands the table to the backend as a source, and then either
 * puts the slots back on failure or lets the table adopt the vector file's rows. Some calls return
 * early without a handle; the others dereference it and need a persistent store.
 */
#include "src/vector/store/durability.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "src/ruvo/error.h"
#include "src/vector/store/record_source.h"

namespace ruvonex::vector::store {

void StoreDurability::attach(std::shared_ptr<StorageHandle> handle, std::string path) {
  storage_ = std::move(handle);
  path_ = std::move(path);
}

std::vector<std::string> StoreDurability::take_open_repairs() { return std::exchange(open_repairs_, {}); }

// ---- the log ------------------------------------------------------------------

std::uint64_t StoreDurability::log_insert(std::string_view id, std::span<const float> vector,
                                          std::string_view metadata_json, std::optional<std::string_view> text,
                                          LogSync sync) {
  try {
    std::unique_lock lock(storage_->lock);
    storage_->backend->log_insert(id, vector, metadata_json, text);
    // The ticket is requested under the same hold of the lock as the append, so it is drawn after
    // this record reached the log. With LogSync::Later nothing is requested and 0 is returned.
    return sync == LogSync::Now ? storage_->backend->request_sync() : 0;
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
}

void StoreDurability::wait_synced(std::uint64_t ticket) {
  try {
    // Without the backend lock (the backend is never replaced), so that
    // other writers log meanwhile and the next sync covers their records
    // too.
    storage_->backend->wait_synced(ticket);
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
}

void StoreDurability::log_deletions(std::span<const LogWrite> feature_writes, std::span<const DeletedRecord> deleted) {
  try {
    std::unique_lock lock(storage_->lock);
    // One hold of the lock spans all these records, so no other log write lands between them. An
    // exception skips the remaining records and the sync.
    for (const LogWrite& write : feature_writes) write(*storage_->backend);
    for (const DeletedRecord& record : deleted) storage_->backend->log_delete(record.id);
    storage_->backend->sync();
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
}

void StoreDurability::log_and_sync(base::FunctionRef<void(ruvo::StorageBackend&)> write) {
  try {
    std::unique_lock lock(storage_->lock);
    write(*storage_->backend);
    storage_->backend->sync();
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
}

void StoreDurability::sync() {
  if (!storage_) return;
  try {
    std::unique_lock lock(storage_->lock);
    storage_->backend->sync();
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
}

void StoreDurability::for_each_logged_text(
    const std::function<void(std::string_view id, std::optional<std::string_view> text)>& fn) const {
  // The lock stays held while fn runs, so fn must not call a method here that takes it. Exceptions
  // other than RuvoError, such as one thrown by fn, pass through unwrapped.
  std::unique_lock lock(storage_->lock);
  try {
    storage_->backend->for_each_logged_text(fn);
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  }
}

// The limit itself counts as full: 9,999 records give false, 10,000 give true. In memory the
// length is 0.
bool StoreDurability::wal_full() const { return wal_len() >= WAL_CHECKPOINT_RECORDS; }

std::uint64_t StoreDurability::wal_len() const {
  if (!storage_) return 0;
  std::shared_lock lock(storage_->lock);
  return storage_->backend->wal_len();
}

// ---- the files ----------------------------------------------------------------

void StoreDurability::check_files_in_place() const {
  if (!storage_) return;
  try {
    std::shared_lock lock(storage_->lock);
    storage_->backend->check_files_in_place();
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  }
}

// Every StoreError from the check reads as replaced, whatever reason the backend had for throwing.
bool StoreDurability::files_replaced() const {
  try {
    check_files_in_place();
    return false;
  } catch (const StoreError&) {
    return true;
  }
}

void StoreDurability::put_config(std::string_view key, std::uint64_t value) {
  if (!storage_) return;
  try {
    std::unique_lock lock(storage_->lock);
    storage_->backend->put_config(key, value);
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  } catch (const std::exception& e) {
    throw StoreError(e);
  }
}

StoreDurability::FileState StoreDurability::file_state() const {
  if (!storage_) return {};
  std::shared_lock lock(storage_->lock);
  return {storage_->backend->has_vec_file(), storage_->backend->log_under_main_file_epoch()};
}

// ---- checkpoints --------------------------------------------------------------

void StoreDurability::checkpoint_records(const HeaderValues& header, RecordStore& records,
                                         base::FunctionRef<ruvo::file::CheckpointOptions()> options_of) {
  if (!storage_) return;
  std::unique_lock lock(storage_->lock);
  ruvo::StorageBackend& backend = *storage_->backend;
  if (header.dimensions != 0) backend.set_dimensions(header.dimensions);
  backend.set_hnsw_params(header.hnsw_m, header.hnsw_ef_construction, header.hnsw_ef_search);
  backend.set_metric(header.metric);

  // Taken before options_of runs and declared outside the try, so the handler can put the slots
  // back even when building the options fails.
  const types::RoaringBitmap dirty = records.take_dirty_slots();
  try {
    ruvo::file::CheckpointOptions options = options_of();
    options.slots_renumbered = slots_renumbered_.load();

    const RecordStoreSource source(records);
    // After a renumbering, rows already in the file can belong to other slot numbers, which
    // writing only the dirty ones would not correct.
    if (backend.has_vec_file() && !options.slots_renumbered) {
      backend.checkpoint_incremental(source, dirty, options);
    } else {
      backend.checkpoint_full(source, options);
    }
    // Reached only when the checkpoint returned: a set flag survives a failure, so the next
    // attempt takes the full path again.
    slots_renumbered_.store(false);
  } catch (const std::exception& e) {
    records.restore_dirty_slots(dirty);
    // A StoreError, which options_of may throw, goes on as it is instead of being wrapped a second
    // time.
    if (const auto* store_error = dynamic_cast<const StoreError*>(&e)) throw *store_error;
    throw StoreError(e);
  }
  // Outside the try because the rows are already written: an exception here must not make the
  // slots dirty again.
  adopt_vector_file_rows(records);
}

void StoreDurability::checkpoint_vectors_only(RecordStore& records) {
  // The dirty set is taken under the backend lock: an insert running beside
  // this checkpoint then either logs before the log is emptied with its
  // slot among the rows written, or logs after it, never neither.
  std::unique_lock lock(storage_->lock);
  const types::RoaringBitmap dirty = records.take_dirty_slots();
  // With no dirty slot the backend is not called, so the log keeps its records.
  if (dirty.isEmpty()) return;
  try {
    storage_->backend->checkpoint_vectors_only(RecordStoreSource(records), dirty);
  } catch (const std::exception& e) {
    records.restore_dirty_slots(dirty);
    throw StoreError(e);
  }
  adopt_vector_file_rows(records);
}

void StoreDurability::adopt_vector_file_rows(RecordStore& records) const {
  const std::shared_ptr<const base::ReadOnlyMapping> mapping = storage_->backend->vec_mapping();
  if (mapping == nullptr) return;
  const std::span<const std::byte> bytes = mapping->bytes();
  // The span points into the mapping without keeping it alive, so the mapping is passed along with
  // it.
  records.adopt_file_rows({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, mapping);
}

}  // namespace ruvonex::vector::store
