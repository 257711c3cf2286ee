// The flush and the log-size checkpoint: how a store's memory reaches its
// database files.
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "src/vector/hnsw/error.h"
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

void VectorStore::flush() { flush(hnsw::segment_manager::MergeStart::Now); }

void VectorStore::flush(hnsw::segment_manager::MergeStart merge_start) {
  std::unique_lock write(write_lock_);
  const bool compaction_due =
      records_.deleted_count() != 0 && tombstone_ratio() > AUTO_COMPACT_THRESHOLD;
  // Nothing changed since the files last held everything: the main file,
  // the text index, the segments and the secondary structures would all be
  // written again as they stand.
  if (!compaction_due && durability_.files_hold_everything()) return;
  durability_.check_files_in_place();
  if (compaction_due) compact_locked();
  flush_internal(false, merge_start);
}

void VectorStore::adopt_segments_dir(SegmentManager& engine) const {
  if (const std::optional<std::string>& path = durability_.path()) engine.set_pending_merge_dir(*path + ".segments");
}

void VectorStore::attach_new_engine(SegmentManager& engine) const {
  adopt_segments_dir(engine);
  if (durability_.is_persistent()) engine.set_storage(durability_.handle());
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
      if (!durability_.path()) return;
      engine->save(*durability_.path() + ".segments");
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(e);
    }
    durability_.put_config("segments_generation", engine->generation());
  });
}

bool VectorStore::flush_if_changed() {
  {
    std::unique_lock write(write_lock_);
    if (durability_.files_hold_everything()) return false;
  }
  flush(hnsw::segment_manager::MergeStart::Deferred);
  return true;
}

void VectorStore::commit_text() {
  const std::shared_lock write(write_lock_);
  commit_text_index();
}

bool VectorStore::files_replaced() const { return durability_.files_replaced(); }

void VectorStore::flush_internal(bool skip_segments, hnsw::segment_manager::MergeStart merge_start) {
  // Read first: a change that ends after this point raises the count past it.
  const std::uint64_t changes_before = durability_.change_count();
  durability_.check_files_in_place();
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
  if (!skip_segments) durability_.mark_saved(changes_before);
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
  // The saved segments lack the batch: until the checkpoint after the
  // engine's save names their generation, an open must not take them for
  // the records' index (a batch that replaced as many records as it added
  // would leave their node count matching).
  durability_.put_config("segments_generation", STALE_SEGMENTS_GENERATION);
  checkpoint_records();
  records_.return_borrowed_rows();
}

void VectorStore::checkpoint_records() {
  if (!durability_.is_persistent()) return;
  HeaderValues header;
  header.dimensions = records_.dimensions();
  header.hnsw_m = to_u16(hnsw_m_.load());
  header.hnsw_ef_construction = to_u16(hnsw_ef_construction_.load());
  header.hnsw_ef_search = to_u16(hnsw_ef_search_.load());
  header.metric = distance_metric_;
  PreparedFlush blobs;
  durability_.checkpoint_records(header, records_, [&] {
    // Each blob is serialized under its own structure's read lock only.
    {
      std::shared_lock lock(metadata_lock_);
      blobs.metadata_index_bytes = metadata_index_.to_bytes();
    }
    for (const StoreFeature* feature : features_) feature->write_blobs(blobs.features);
    return blobs.as_options();
  });
}

std::unique_lock<std::shared_mutex> VectorStore::commit_text_index() {
  std::unique_lock lock(text_.lock);
  // A commit of an index with nothing queued would still write a new
  // commit point; a failed commit keeps the queued work marked.
  if (text_.commit_due()) {
    // The index's folder lies beside the other files: once they belong to
    // another database, so may the folder.
    durability_.check_files_in_place();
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
    text_.commit(durability_.is_persistent());
  }
  return lock;
}

void VectorStore::requeue_logged_texts() {
  durability_.for_each_logged_text([&](std::string_view id, std::optional<std::string_view> text) {
    if (text) {
      text_.queue_text(id, *text);
    } else {
      text_.queue_removal(id);
    }
  });
}

void VectorStore::checkpoint_wal_locked() {
  durability_.check_files_in_place();
  const StoreDurability::FileState files = durability_.file_state();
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
  if (secondary_data || durability_.slots_renumbered() || files.log_under_main_file_epoch) {
    flush_internal(!files.has_vec_file);
    return;
  }
  if (!files.has_vec_file) {
    flush_internal(true);
    return;
  }
  // This checkpoint empties the log too: the text index commits first, as
  // in flush_internal.
  const std::unique_lock text_lock = commit_text_index();
  durability_.checkpoint_vectors_only(records_);
}

void VectorStore::checkpoint_if_wal_full(std::shared_lock<base::WriterFirstMutex>& write) {
  if (!durability_.is_persistent() || !durability_.wal_full()) return;
  // Alone: a write beside the checkpoint may have logged its record and
  // not yet made its change, which the checkpoint would then neither save
  // nor leave in the log.
  write.unlock();
  std::unique_lock alone(write_lock_);
  // Another write's checkpoint may have emptied the log meanwhile.
  if (!durability_.wal_full()) return;
  try {
    checkpoint_wal_locked();
  } catch (const StoreError&) {
    // The caller's write is durable: its record is in the log, which a
    // failed checkpoint keeps (with the dirty slots), and the next write or
    // flush checkpoints again. The write has succeeded.
  }
}

}  // namespace ruvonex::vector::store
