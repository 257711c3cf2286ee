#include "src/vector/store/persistence/store_open.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>

#include <tbb/task_group.h>

#include "src/base/file.h"
#include "src/ruvo/error.h"
#include "src/types/hnsw_params.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/store/persisted_config.h"
#include "src/vector/store/persistence/store_builder.h"
#include "src/vector/store/text_index_opener.h"

namespace ruvonex::vector::store::persistence {
namespace {

using ruvo::file::RuvoFile;

template <typename Fn>
decltype(auto) storage_call(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const ruvo::RuvoError& e) {
    throw StoreError(e);
  }
}

std::uint16_t to_u16(std::size_t value) { return static_cast<std::uint16_t>(value); }

std::size_t or_default(std::size_t stored, std::size_t fallback) {
  return stored == 0 ? fallback : stored;
}

// The slots whose vectors the saved segments cannot hold yet: those the
// records snapshot lists as written after the last flush and those the
// log replay inserted. Both kinds may exist together (vectors-only
// checkpoints, then more logged inserts), so the list is their union.
std::vector<std::uint32_t> delta_slots(const RecoveryContext& context, const WalReplay& replay) {
  std::vector<std::uint32_t> delta;
  if (context.slim_snapshot_loaded) delta = context.slim_dirty_slots;
  delta.insert(delta.end(), replay.inserted_slots.begin(), replay.inserted_slots.end());
  std::sort(delta.begin(), delta.end());
  delta.erase(std::unique(delta.begin(), delta.end()), delta.end());
  return delta;
}

// The saved segments, or none when the folder is missing or unusable
// (recovery rule 5, docs/architecture.md): an unusable folder (an unreadable manifest, a damaged or missing segment
// file) costs a rebuild from the vectors, not the open. `failure` says why
// a folder that exists was not used.
std::optional<SegmentManager> load_saved_segments(const std::string& dir,
                                                  std::optional<std::string>& failure) {
  if (!base::exists(dir)) return std::nullopt;
  try {
    return SegmentManager::load_mmap(dir);
  } catch (const std::exception& e) {
    failure = e.what();
    return std::nullopt;
  }
}

// Files that only a database at `path` writes, besides its main file.
std::vector<std::string> files_of_database(const std::string& path) {
  const std::string wal = RuvoFile::compute_wal_path(path);
  std::vector<std::string> found;
  for (const std::string& file : {wal, ruvo::wal::meta_path(wal), RuvoFile::compute_vecs_path(path),
                                  RuvoFile::compute_records_path(path), segments_dir_for(path),
                                  text_index_folder(path)}) {
    if (base::exists(file)) found.push_back(file);
  }
  return found;
}

// Recovery rule 1 (docs/architecture.md): a database whose main file is
// gone is not a new one: creating a main file
// over its other files would take their records for nobody's and overwrite
// them at the first flush. Refused before anything is written.
void refuse_files_without_main_file(const std::string& path) {
  const std::vector<std::string> found = files_of_database(path);
  if (found.empty()) return;
  std::string listed;
  for (const std::string& file : found) listed += (listed.empty() ? "'" : ", '") + file + "'";
  throw StoreError("The main database file '" + RuvoFile::compute_ruvo_path(path) +
                   "' is missing, but other files of the database are there (" + listed +
                   "); nothing was opened or changed. Restore the main file, or remove "
                   "these files to start a new database");
}

// The metadata index in the blob, or none when it does not decode.
std::optional<metadata::MetadataIndex> decode_metadata_index(const ruvo::file::Blob& blob) {
  try {
    return metadata::MetadataIndex::from_bytes(blob);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint32_t checked_dimensions(std::size_t dimensions) {
  if (dimensions > std::numeric_limits<std::uint32_t>::max()) {
    throw StoreError("dimensions overflow u32");
  }
  return static_cast<std::uint32_t>(dimensions);
}

}  // namespace

std::string segments_dir_for(const std::string& path) { return path + ".segments"; }

void remove_database(const std::string& path) {
  const std::string main_file = RuvoFile::compute_ruvo_path(path);
  try {
    base::remove_file(main_file);
  } catch (const base::IoError& e) {
    throw ruvo::io_error(e);
  }
  const std::string wal = RuvoFile::compute_wal_path(path);
  for (const std::string& file : {wal, ruvo::wal::meta_path(wal), RuvoFile::compute_vecs_path(path),
                                  RuvoFile::compute_records_path(path)}) {
    base::try_remove_file(file);
  }
  base::try_remove_tree(segments_dir_for(path));
  base::try_remove_tree(text_index_folder(path));
  base::try_remove_tree(path);
}

std::unique_ptr<VectorStore> persist(std::unique_ptr<VectorStore> store, const std::string& path) {
  return StoreBuilder::persist(std::move(store), path);
}

std::unique_ptr<VectorStore> StoreBuilder::open(const std::string& path,
                                                const VectorStoreOptions* reopen) {
  // The record table is rebuilt from the id to slot list alone, read in
  // place from the mapped main file.
  std::unique_ptr<RuvoFile> file = storage_call([&] {
    if (base::exists(RuvoFile::compute_ruvo_path(path))) {
      return RuvoFile::open(path, ruvo::manifest::ReverseIds::Skip, ruvo::manifest::RecordTable::Views);
    }
    refuse_files_without_main_file(path);
    return RuvoFile::create(path, 0);
  });
  RuvoFile& ruvo = *file;
  RecoveryContext context = storage_call([&] { return load_recovery_context(*file); });

  VectorStoreOptions options;
  options.m = or_default(context.hnsw_params.m, ruvonex::types::HNSWParams{}.m);
  options.ef_construction =
      or_default(context.hnsw_params.ef_construction, ruvonex::types::HNSWParams{}.ef_construction);
  options.ef_search = or_default(context.ef_search, ruvonex::types::DEFAULT_EF_SEARCH);
  options.quantization = context.quantization;
  options.metric = context.distance_metric;
  if (const auto& multivec = context.snapshot.multivec_config) {
    muvera::MultiVectorConfig config;
    config.repetitions = multivec->repetitions;
    config.partition_bits = multivec->partition_bits;
    config.seed = multivec->seed;
    config.d_proj = multivec->d_proj;
    config.pool_factor = multivec->pool_factor;
    config.max_tokens = multivec->max_tokens;
    options.multi_vector = muvera::StoredMultiVectorConfig{config, multivec->token_dim};
  }
  if (reopen) {
    if (reopen->ef_search) options.ef_search = reopen->ef_search;
    options.rescore = reopen->rescore;
    options.oversample = reopen->oversample;
    options.max_memory_bytes = reopen->max_memory_bytes;
  }
  auto store = std::make_unique<VectorStore>(options);
  attach(*store, path, std::move(file));

  // The saved segments and the metadata index decode from their own files
  // and blobs, so they load on the pool while the record table is rebuilt
  // and the log replayed. The blob is only of use without a records
  // snapshot (see initialize_metadata_index).
  std::optional<SegmentManager> saved_segments;
  std::optional<std::string> segments_failure;
  std::optional<metadata::MetadataIndex> saved_index;
  tbb::task_group loading;
  if (context.dimensions != 0) {
    loading.run([&] { saved_segments = load_saved_segments(segments_dir_for(path), segments_failure); });
  }
  if (!context.slim_snapshot_loaded && context.snapshot.metadata_index_bytes) {
    loading.run([&] { saved_index = decode_metadata_index(*context.snapshot.metadata_index_bytes); });
  }
  WalReplay replay;
  try {
    build_initial_records(context, context.dimensions, store->records_);
    replay = replay_wal_into_records(store->records_, ruvo, context.slim_wal_epoch,
                                     context.slim_snapshot_loaded);
  } catch (...) {
    loading.wait();
    throw;
  }
  loading.wait();
  // The next rewrite may copy the main file's metadata texts for the
  // records that still hold them: not those the records snapshot or the
  // log replaced, which hold other text or parsed values. This runs before
  // anything reads the metadata (which parses it).
  ruvo.keep_opened_metadata([&](const RuvoFile::MetadataTextVisit& held) {
    store->records_.for_each_unparsed_metadata(held);
  });
  if (context.slim_snapshot_loaded) {
    // The saved segments lack the slots the records snapshot lists as
    // written since the last flush. They stay dirty, so that a log-size
    // checkpoint of this session, which writes a new snapshot, lists them
    // again until a flush saves the segments.
    types::RoaringBitmap since_flush;
    for (std::uint32_t slot : context.slim_dirty_slots) since_flush.add(slot);
    store->records_.restore_dirty_slots(since_flush);
  }
  // Files that need nothing replayed, no delta inserted and nothing
  // rebuilt hold the store as it is: closing it unchanged need not write
  // them again.
  const bool log_was_empty = ruvo.wal_len() == 0 && !context.slim_snapshot_loaded &&
                             !replay.changed_records && !replay.edges &&
                             replay.edge_deletes.empty();
  const bool segments_as_saved =
      initialize_segments(*store, ruvo, delta_slots(context, replay), context,
                          std::move(saved_segments));
  if (segments_failure && store->records_.len() != 0) {
    store->durability_.add_open_repair("The HNSW segments in '" + segments_dir_for(path) + "' could not be used (" +
                                       *segments_failure + "); the index was rebuilt from the vectors");
  }
  if (replay.skipped_records != 0) {
    const std::size_t n = replay.skipped_records;
    store->durability_.add_open_repair(std::to_string(n) + (n == 1 ? " record" : " records") +
                                       " of the write-ahead log '" + ruvo.wal_path() + "' could not be read and " +
                                       (n == 1 ? "was" : "were") + " skipped; what " + (n == 1 ? "it" : "they") +
                                       " held is lost");
  }
  // The text index reopens before the metadata index, whatever budget it
  // was created with.
  if (const std::string folder = text_index_folder(path); base::exists(folder)) {
    store->text_.open(folder, types::TextSearchConfig{});
  }
  restore_logged_texts(*store, replay.text_operations);
  const bool index_as_saved = initialize_metadata_index(*store, context, replay, std::move(saved_index));
  initialize_secondary_structures(*store, context, std::move(replay));
  if (log_was_empty && segments_as_saved && index_as_saved) {
    store->durability_.mark_files_complete();
  }
  return store;
}

bool StoreBuilder::initialize_segments(VectorStore& store, const RuvoFile& file,
                                       const std::vector<std::uint32_t>& delta,
                                       const RecoveryContext& context,
                                       std::optional<SegmentManager> saved) {
  const RecordStore& records = store.records_;
  if (records.len() == 0 || context.dimensions == 0) return true;
  const std::string dir = segments_dir_for(*store.durability_.path());
  const auto stored_generation = file.config().find("segments_generation");
  const std::uint64_t generation =
      stored_generation == file.config().end() ? 0 : stored_generation->second;

  // Recovery rule 5: the saved segments are used as they are, completed
  // with the delta slots, or rebuilt from the record table.
  std::optional<SegmentManager> engine = std::move(saved);
  bool as_saved = false;
  if (engine) {
    const std::size_t loaded = engine->len();
    const bool same_generation = engine->generation() == generation;
    // The engine keeps a node for every replaced or deleted record until a
    // compaction renumbers both, and those records' slots stay in the
    // table, emptied: saved segments that match the table count every slot.
    // Counting the live records only would rebuild the whole index at every
    // open after a replace or a delete. Once reopened, those slots no longer
    // count as tombstones, so no flush would compact them away: past the
    // share of dead nodes at which a flush compacts, the index is rebuilt
    // without them.
    const std::size_t slots = records.slot_count();
    const bool few_dead = static_cast<float>(slots - records.len()) <=
                          AUTO_COMPACT_THRESHOLD * static_cast<float>(slots);
    const bool matches = loaded == records.len() || (loaded == slots && few_dead);
    if (matches && delta.empty() && same_generation) {
      // The saved segments describe the record table as it is.
      as_saved = true;
    } else if (same_generation && !delta.empty() &&
               (loaded < records.len() || (loaded < slots && few_dead))) {
      const types::RoaringBitmap deleted = records.deleted_bitmap();
      for (std::uint32_t slot : delta) {
        if (deleted.contains(slot)) continue;
        try {
          records.with_vector_by_slot(
              slot, [&](std::span<const float> vector) { return engine->insert_with_slot(vector, slot); });
        } catch (const hnsw::HNSWError& e) {
          throw StoreError(std::string("Failed to insert WAL delta vector: ") + e.what());
        }
      }
    } else {
      engine.reset();
    }
  }
  if (!engine) {
    std::vector<std::uint32_t> slots;
    slots.reserve(records.len());
    records.for_each_live([&](std::uint32_t slot, const RecordView&) { slots.push_back(slot); });
    const SegmentConfig config = store.segment_config(context.dimensions);
    try {
      records.with_vectors_by_slots(slots, [&](const std::vector<std::span<const float>>& vectors) {
        engine.emplace(SegmentManager::build_parallel_with_slots_from_refs(config, vectors, slots));
      });
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(std::string("Segment build failed: ") + e.what());
    }
  }
  engine->set_pending_merge_dir(dir);
  engine->set_storage(store.durability_.handle());
  store.with_engine_mut([&](std::optional<SegmentManager>& slot) { slot = std::move(engine); });
  return as_saved;
}

void StoreBuilder::restore_logged_texts(VectorStore& store,
                                        const std::vector<TextOperation>& operations) {
  if (operations.empty()) return;
  if (!store.text_.enabled()) {
    // Logged texts without an index folder (removed since): a new index
    // keeps at least them rather than dropping acknowledged text.
    const bool any_text = std::any_of(operations.begin(), operations.end(),
                                      [](const TextOperation& op) { return op.text.has_value(); });
    if (!any_text) return;
    store.text_.open(text_index_folder(*store.durability_.path()), types::TextSearchConfig{});
  }
  // Replaying from the start of the log is right whatever the committed
  // index already holds: each operation sets its id's document as the
  // logged operation did, and the last one for an id decides.
  for (const TextOperation& op : operations) {
    if (op.text) {
      store.text_.queue_text(op.id, *op.text);
    } else {
      store.text_.queue_removal(op.id);
    }
  }
  store.text_.commit(true);
}

bool StoreBuilder::initialize_metadata_index(VectorStore& store, const RecoveryContext& context,
                                             const WalReplay& replay,
                                             std::optional<metadata::MetadataIndex> decoded) {
  // The blob holds the index as the last main-file rewrite saw it; records
  // that a records snapshot or the log brought back since are not in it.
  const bool blob_is_current = !context.slim_snapshot_loaded && !replay.changed_records;
  // A blob that does not decode is rebuilt from the records.
  if (blob_is_current && decoded) {
    store.metadata_index_ = std::move(*decoded);
    return true;
  }
  metadata::MetadataIndex index;
  store.records_.for_each_live([&](std::uint32_t slot, const RecordView& record) {
    if (record.metadata) index.index_json(slot, *record.metadata);
  });
  store.metadata_index_ = std::move(index);
  return store.records_.len() == 0;
}

void StoreBuilder::initialize_secondary_structures(VectorStore& store,
                                                   const RecoveryContext& context,
                                                   WalReplay replay) {
  FeatureRestore input{context.snapshot, std::move(replay.edges), std::move(replay.edge_deletes)};
  for (StoreFeature* feature : store.features_) feature->restore(input);
}

ruvo::file::NewDatabaseSettings StoreBuilder::new_database_settings(const VectorStore& store) {
  ruvo::file::NewDatabaseSettings settings;
  settings.dimensions = store.records_.dimensions();
  settings.metric = store.distance_metric_;
  settings.hnsw_m = to_u16(store.hnsw_m_.load());
  settings.hnsw_ef_construction = to_u16(store.hnsw_ef_construction_.load());
  settings.hnsw_ef_search = to_u16(store.hnsw_ef_search_.load());
  settings.quantization = store.pending_quantization_.load();
  if (store.muvera_encoder_) settings.multivec_config = persisted_muvera_config(*store.muvera_encoder_);
  return settings;
}

void StoreBuilder::attach(VectorStore& store, const std::string& path,
                          std::unique_ptr<RuvoFile> file) {
  auto handle = std::make_shared<StorageHandle>(std::move(file));
  store.with_engine_mut([&](std::optional<SegmentManager>& engine) {
    if (engine) engine->set_storage(handle);
  });
  store.durability_.attach(std::move(handle), path);
}

std::unique_ptr<VectorStore> StoreBuilder::create(const std::string& path,
                                                  const VectorStoreOptions& options) {
  checked_dimensions(options.dimensions);
  refuse_files_without_main_file(path);
  // The store is built without its text index, which is opened on disk
  // below rather than in memory.
  VectorStoreOptions without_text = options;
  without_text.text_search_config.reset();
  auto store = std::make_unique<VectorStore>(without_text);
  store->text_.set_creation_config(options.text_search_config);
  // The settings are in the main file from the start, so a database that
  // stops before its first flush reopens as it was made.
  std::unique_ptr<RuvoFile> file =
      storage_call([&] { return RuvoFile::create(path, new_database_settings(*store)); });
  if (options.text_search_config) {
    store->text_.open(text_index_folder(path), *options.text_search_config);
  }
  attach(*store, path, std::move(file));
  return store;
}

std::unique_ptr<VectorStore> StoreBuilder::persist(std::unique_ptr<VectorStore> store,
                                                   const std::string& path) {
  if (store->durability_.is_persistent()) throw StoreError("Store already has persistence enabled");
  std::unique_ptr<RuvoFile> file = storage_call([&] {
    if (base::exists(RuvoFile::compute_ruvo_path(path))) return RuvoFile::open(path);
    refuse_files_without_main_file(path);
    return RuvoFile::create(path, new_database_settings(*store));
  });
  file->set_hnsw_params(to_u16(store->hnsw_m_.load()), to_u16(store->hnsw_ef_construction_.load()),
                        to_u16(store->hnsw_ef_search_.load()));
  file->set_metric(store->distance_metric_);
  attach(*store, path, std::move(file));
  return store;
}

void StoreBuilder::set_missing_dimensions(VectorStore& store, std::size_t dimensions) {
  if (store.records_.dimensions() != 0) return;
  const std::uint32_t d = checked_dimensions(dimensions);
  store.records_.set_dimensions(d);
  store.durability_.put_config("dimensions", d);
}

std::unique_ptr<VectorStore> open(const std::string& path) {
  return StoreBuilder::open(path, nullptr);
}

std::unique_ptr<VectorStore> open_with_dimensions(const std::string& path,
                                                  std::uint32_t dimensions) {
  std::unique_ptr<VectorStore> store = open(path);
  StoreBuilder::set_missing_dimensions(*store, dimensions);
  return store;
}

std::unique_ptr<VectorStore> open_with_options(const std::string& path,
                                               const VectorStoreOptions& options) {
  // Only the main file makes a database: an existing directory at path
  // without one gets a new database with every option.
  if (!base::exists(RuvoFile::compute_ruvo_path(path))) return StoreBuilder::create(path, options);
  std::unique_ptr<VectorStore> store = StoreBuilder::open(path, &options);
  StoreBuilder::set_missing_dimensions(*store, options.dimensions);
  return store;
}

}  // namespace ruvonex::vector::store::persistence
