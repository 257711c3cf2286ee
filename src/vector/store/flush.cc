// The flush and the log-size checkpoint: how a store's memory reaches its
// database files.
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "src/ruvo/error.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/store/record_source.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {
namespace {

std::uint16_t to_u16(std::size_t value) { return static_cast<std::uint16_t>(value); }

// A segments generation no engine reaches: the saved segments are not those
// of the records.
constexpr std::uint64_t STALE_SEGMENTS_GENERATION = std::numeric_limits<std::uint64_t>::max();

// The serialized secondary structures of one flush.
struct PreparedFlush {
  std::vector<std::uint8_t> metadata_index_bytes;
  FeatureBlobs features;

  // Borrows the blobs; this must outlive the result's use.
  ruvo::file::CheckpointOptions as_options() const {
    ruvo::file::CheckpointOptions options;
    options.metadata_index_bytes = metadata_index_bytes;
    features.lend_to(options);
    return options;
  }
};

}  // namespace

float VectorStore::tombstone_ratio() const {
  const auto deleted = static_cast<float>(records_.deleted_count());
  const auto total = static_cast<float>(records_.slot_count());
  return total == 0 ? 0.0f : deleted / total;
}

bool VectorStore::files_hold_everything() const { return changes_.files_hold_everything(); }

void VectorStore::flush() { flush(hnsw::segment_manager::MergeStart::Now); }

void VectorStore::flush(hnsw::segment_manager::MergeStart merge_start) {
  std::unique_lock write(write_lock_);
  const bool compaction_due =
      records_.deleted_count() != 0 && tombstone_ratio() > AUTO_COMPACT_THRESHOLD;
  // Nothing changed since the files last held everything: the main file,
  // the text index, the segments and the secondary structures would all be
  // written again as they stand.
  if (!compaction_due && files_hold_everything()) return;
  check_files_in_place();
  if (compaction_due) compact_locked();
  flush_internal(false, merge_start);
}

void VectorStore::adopt_segments_dir(SegmentManager& engine) const {
  if (storage_path_) engine.set_pending_merge_dir(*storage_path_ + ".segments");
}

void VectorStore::attach_new_engine(SegmentManager& engine) const {
  adopt_segments_dir(engine);
  if (storage_) engine.set_storage(storage_);
}

void VectorStore::flush_engine() {
  with_engine_mut([&](std::optional<SegmentManager>& engine) {
    if (!engine) return;
    try {
      // The folder first: a new engine (a compaction's) freezing its graph
      // before it knew the folder would number the segment 0 and save it
      // over the file of that name the saved manifest still lists, and a
      // crash before the new manifest would pair the old records with it.
      adopt_segments_dir(*engine);
      engine->flush(hnsw::segment_manager::MergeStart::Deferred);
      if (!storage_path_) return;
      engine->save(*storage_path_ + ".segments");
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(e);
    }
    if (!storage_) return;
    try {
      std::unique_lock lock(storage_->lock);
      storage_->backend->put_config("segments_generation", engine->generation());
    } catch (const std::exception& e) {
      throw StoreError(e);
    }
  });
}

bool VectorStore::flush_if_changed() {
  {
    std::unique_lock write(write_lock_);
    if (files_hold_everything()) return false;
  }
  flush(hnsw::segment_manager::MergeStart::Deferred);
  return true;
}

void VectorStore::commit_text() {
  const std::shared_lock write(write_lock_);
  commit_text_index();
}

void VectorStore::check_files_in_place() const {
  if (!storage_) return;
  try {
    std::shared_lock lock(storage_->lock);
    storage_->backend->check_files_in_place();
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  }
}

bool VectorStore::files_replaced() const {
  try {
    check_files_in_place();
    return false;
  } catch (const StoreError&) {
    return true;
  }
}

void VectorStore::flush_internal(bool skip_segments, hnsw::segment_manager::MergeStart merge_start) {
  // Read first: a change that ends after this point raises the count past it.
  const std::uint64_t changes_before = changes_.read();
  check_files_in_place();
  // The log holds the texts and deletions the text index has not committed
  // yet, so the index commits before the checkpoint empties the log; a
  // failed commit fails the flush with the log kept. Its lock stays held
  // until the log is emptied, so that no text is queued and logged in
  // between, which the commit would miss and the emptied log would drop.
  const std::unique_lock text_lock = commit_text_index();
  if (!skip_segments) {
    settle_borrowed_rows();
    flush_engine();
  }
  checkpoint_records();
  // Text, segments, header values, secondary structures and records are
  // all in the files now (for an in-memory store: the text is committed and
  // the engine's segment frozen); a failed step (a failed text commit among
  // them) leaves the store unsaved, so that close flushes again.
  if (!skip_segments) changes_.mark_saved(changes_before);
  // The rebuild that the freeze may have called for starts only now: begun
  // at the freeze, it would run beside the writes above, which wait for the
  // same cores, memory and disk. The files hold every vector either way.
  if (!skip_segments && merge_start == hnsw::segment_manager::MergeStart::Now) {
    with_engine_mut([](std::optional<SegmentManager>& engine) {
      if (engine) engine->try_start_background_merge();
    });
  }
}

void VectorStore::settle_borrowed_rows() {
  if (!records_.holds_borrowed_rows()) return;
  // The engine's freeze renumbers the records of its mutable segment,
  // which the table reads for the vectors of a batch: in place when
  // nobody else holds them, or else in a copy, the whole node array twice
  // at once. The table first takes those rows from the vector file (a
  // checkpoint of the records ahead of the segments) or, where no vector
  // file takes them, into rows of its own.
  if (storage_) {
    // The saved segments lack the batch: until the checkpoint after the
    // engine's save names their generation, an open must not take them for
    // the records' index (a batch that replaced as many records as it
    // added would leave their node count matching).
    try {
      std::unique_lock lock(storage_->lock);
      storage_->backend->put_config("segments_generation", STALE_SEGMENTS_GENERATION);
    } catch (const std::exception& e) {
      throw StoreError(e);
    }
  }
  checkpoint_records();
  records_.return_borrowed_rows();
}

void VectorStore::adopt_vector_file_rows() {
  const std::shared_ptr<const base::ReadOnlyMapping> mapping = storage_->backend->vec_mapping();
  if (mapping == nullptr) return;
  const std::span<const std::byte> bytes = mapping->bytes();
  records_.adopt_file_rows({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, mapping);
}

void VectorStore::checkpoint_records() {
  if (storage_) {
    std::unique_lock lock(storage_->lock);
    ruvo::StorageBackend& backend = *storage_->backend;
    if (records_.dimensions() != 0) backend.set_dimensions(records_.dimensions());
    backend.set_hnsw_params(to_u16(hnsw_m_.load()), to_u16(hnsw_ef_construction_.load()),
                            to_u16(hnsw_ef_search_.load()));
    backend.set_metric(distance_metric_);

    const types::RoaringBitmap dirty = records_.take_dirty_slots();
    try {
      // Each blob is serialized under its own structure's read lock only.
      PreparedFlush blobs;
      {
        std::shared_lock lock(metadata_lock_);
        blobs.metadata_index_bytes = metadata_index_.to_bytes();
      }
      for (const StoreFeature* feature : features_) feature->write_blobs(blobs.features);
      ruvo::file::CheckpointOptions options = blobs.as_options();
      options.slots_renumbered = slots_renumbered_.load();

      const RecordStoreSource source(records_);
      if (backend.has_vec_file() && !options.slots_renumbered) {
        backend.checkpoint_incremental(source, dirty, options);
      } else {
        backend.checkpoint_full(source, options);
      }
      slots_renumbered_.store(false);
    } catch (const std::exception& e) {
      records_.restore_dirty_slots(dirty);
      if (const auto* store_error = dynamic_cast<const StoreError*>(&e)) throw *store_error;
      throw StoreError(e);
    }
    adopt_vector_file_rows();
  }
}

std::unique_lock<std::shared_mutex> VectorStore::commit_text_index() {
  std::unique_lock lock(text_.lock);
  // A commit of an index with nothing queued would still write a new
  // commit point; a failed commit keeps the queued work marked.
  if (text_.commit_due()) {
    // The index's folder lies beside the other files: once they belong to
    // another database, so may the folder.
    check_files_in_place();
    // The index drops the documents a failed commit was to take (those of
    // its writer threads), though the log holds them. Every text or text
    // deletion queued since the last commit that succeeded is in the log,
    // which only a checkpoint after such a commit empties: queued again
    // from it in log order, the last one for an id deciding, they leave the
    // index as the writes left it, whatever it committed of them before.
    // A writer that lost a thread takes no document until a commit has
    // started new ones, and that commit fails for the lost thread (or
    // commits a part of the log, which the log still holds whole).
    if (text_.commit_failed()) {
      text_.restart_after_failed_commit();
      requeue_logged_texts();
      text_.requeue_unlogged(records_);
    }
    text_.commit(storage_ != nullptr);
  }
  return lock;
}

void VectorStore::requeue_logged_texts() {
  std::unique_lock lock(storage_->lock);
  try {
    storage_->backend->for_each_logged_text([&](std::string_view id, std::optional<std::string_view> text) {
      if (text) {
        text_.queue_text(id, *text);
      } else {
        text_.queue_removal(id);
      }
    });
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  }
}

void VectorStore::checkpoint_wal_locked() {
  check_files_in_place();
  bool has_vec_file = false;
  bool log_under_main_file_epoch = false;
  if (storage_) {
    std::shared_lock lock(storage_->lock);
    has_vec_file = storage_->backend->has_vec_file();
    log_under_main_file_epoch = storage_->backend->log_under_main_file_epoch();
  }
  // Sparse, multi-vector and edge data live in the main file's blobs: while
  // any exists the cheap checkpoint, which leaves the main file alone, must
  // give way to the full flush.
  bool secondary_data = false;
  for (const StoreFeature* feature : features_) {
    secondary_data = secondary_data || feature->has_data();
  }
  // After a compaction the rows of the vector file belong to the old
  // numbering; only the full checkpoint moves the file over safely.
  // And while the last rewrite of the main file has not emptied the log,
  // only a rewrite may checkpoint it (see
  // StorageBackend::log_under_main_file_epoch).
  if (secondary_data || slots_renumbered_.load() || log_under_main_file_epoch) {
    flush_internal(!has_vec_file);
    return;
  }
  if (!has_vec_file) {
    flush_internal(true);
    return;
  }
  // This checkpoint empties the log too: the text index commits first, as
  // in flush_internal.
  const std::unique_lock text_lock = commit_text_index();
  // The dirty set is taken under the backend lock: an insert running beside
  // this checkpoint then either logs before the log is emptied with its
  // slot among the rows written, or logs after it, never neither.
  std::unique_lock lock(storage_->lock);
  const types::RoaringBitmap dirty = records_.take_dirty_slots();
  if (dirty.isEmpty()) return;
  try {
    storage_->backend->checkpoint_vectors_only(RecordStoreSource(records_), dirty);
  } catch (const std::exception& e) {
    records_.restore_dirty_slots(dirty);
    throw StoreError(e);
  }
  adopt_vector_file_rows();
}

bool VectorStore::wal_full() const {
  std::shared_lock lock(storage_->lock);
  return storage_->backend->wal_len() >= WAL_CHECKPOINT_RECORDS;
}

void VectorStore::checkpoint_if_wal_full(std::shared_lock<base::WriterFirstMutex>& write) {
  if (!storage_ || !wal_full()) return;
  // Alone: a write beside the checkpoint may have logged its record and
  // not yet made its change, which the checkpoint would then neither save
  // nor leave in the log.
  write.unlock();
  std::unique_lock alone(write_lock_);
  // Another write's checkpoint may have emptied the log meanwhile.
  if (!wal_full()) return;
  try {
    checkpoint_wal_locked();
  } catch (const StoreError&) {
    // The caller's write is durable: its record is in the log, which a
    // failed checkpoint keeps (with the dirty slots), and the next write or
    // flush checkpoints again. The write has succeeded.
  }
}

}  // namespace ruvonex::vector::store
