/*
 * Sets up a store from its options, builds and swaps its HNSW engine, passes record events on to
 * the optional features and answers reads by id or filter. An engine build gathers the live slots
 * from the record table, adds the vectors of records not stored yet, builds a new segment manager
 * aside and then publishes it under the engine lock. The record table decides what is live, so
 * reads test slots against it even when an index proposed them. Deletions reach the features in
 * two calls: one collects their log writes, the other reports how logging went.
 */
#include "src/vector/store/vector_store.h"

#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "src/base/huge_pages.h"
#include "src/types/hnsw_params.h"
#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::store {

using hnsw::HNSWError;
using types::JsonValue;

namespace {

// Used when the options give none: a rescoring search for 10 hits then fetches 30 candidates.
constexpr float DEFAULT_OVERSAMPLE = 3.0f;
constexpr std::size_t DEFAULT_SEGMENT_CAPACITY = 100'000;

// Gives nothing for a regular store. It is a function so that the constructor can initialise the
// const encoder member in its initialiser list.
std::optional<muvera::MuveraEncoder> encoder_for(const VectorStoreOptions& options) {
  if (!options.multi_vector) return std::nullopt;
  return muvera::MuveraEncoder(options.multi_vector->token_dim, options.multi_vector->config);
}

}  // namespace

// Members are initialised in the order the class declares them, and this list relies on it:
// multivec_ takes the address of the encoder and features_ the addresses of the four features. The
// store can be neither copied nor moved, so these pointers hold for its lifetime. Rescoring
// follows quantization unless it is set itself.
VectorStore::VectorStore(const VectorStoreOptions& options, std::shared_ptr<StorageHandle> storage)
    : muvera_encoder_(encoder_for(options)),
      multivec_(muvera_encoder_ ? &*muvera_encoder_ : nullptr),
      text_(options.text_search_config),
      features_{&multivec_, &sparse_, &edges_, &text_},
      durability_(std::move(storage)),
      pending_quantization_(options.quantization),
      rescore_(options.rescore.value_or(options.quantization)),
      oversample_(options.oversample.value_or(DEFAULT_OVERSAMPLE)),
      hnsw_m_(options.m.value_or(ruvonex::types::HNSWParams{}.m)),
      hnsw_ef_construction_(options.ef_construction.value_or(ruvonex::types::HNSWParams{}.ef_construction)),
      hnsw_ef_search_(options.ef_search.value_or(ruvonex::types::DEFAULT_EF_SEARCH)),
      // A multi-vector store searches its encodings by inner product.
      distance_metric_(options.multi_vector ? types::Metric::InnerProduct : options.metric.value_or(types::Metric::L2)),
      segment_capacity_(options.segment_capacity),
      max_memory_bytes_(options.max_memory_bytes) {
  // The encoder's output length wins over options.dimensions. For a regular store 0 is allowed and
  // leaves the dimension to the first insert.
  const std::size_t dimensions =
      muvera_encoder_ ? muvera_encoder_->fde_dimension() : options.dimensions;
  // Must come before the cast below: 4294967296 would be cut to 0, which means "no dimension fixed
  // yet".
  if (dimensions > std::numeric_limits<std::uint32_t>::max()) {
    throw StoreError("vector dimension exceeds u32::MAX");
  }
  records_.set_dimensions(static_cast<std::uint32_t>(dimensions));
  // An in-memory store asked for text search has its index from the start;
  // a persistent store's index lives beside its files (the opener's job).
  if (!durability_.is_persistent() && options.text_search_config) {
    std::unique_lock lock(text_.lock);
    text_.open(std::nullopt, *options.text_search_config);
  }
}

std::unique_ptr<VectorStore> VectorStore::multi_vector_with(
    std::size_t token_dim, const muvera::MultiVectorConfig& config) {
  // dimensions and metric keep their defaults, since the constructor takes both from the
  // multi-vector configuration.
  VectorStoreOptions options;
  options.multi_vector = muvera::StoredMultiVectorConfig{config, token_dim};
  return std::make_unique<VectorStore>(options);
}

VectorStore::~VectorStore() = default;

// Must run after the tables are freed, which depends on heap_release_ staying the first member
// declared.
VectorStore::HeapRelease::~HeapRelease() { base::release_free_heap_pages(); }

// ---- features ---------------------------------------------------------------

void VectorStore::features_replaced(std::span<const SlotMove> moves) {
  if (moves.empty()) return;
  for (StoreFeature* feature : features_) feature->on_replaced(moves);
}

std::vector<LogWrite> VectorStore::features_deleted(std::span<const DeletedRecord> deleted) {
  std::vector<LogWrite> log;
  if (deleted.empty()) return log;
  // The features append to one shared list, so their log writes stand in features_ order.
  for (StoreFeature* feature : features_) feature->on_deleted(deleted, log);
  return log;
}

// The second half of a deletion: passes the batch on to the features with whether its log writes
// succeeded.
void VectorStore::features_deletions_logged(std::span<const DeletedRecord> deleted, bool logged) {
  if (deleted.empty()) return;
  for (StoreFeature* feature : features_) feature->on_deletions_logged(deleted, logged);
}

// ---- engine ---------------------------------------------------------------

SegmentConfig VectorStore::segment_config(std::size_t dimensions) const {
  SegmentConfig config = SegmentConfig::new_config(dimensions);
  // The graph settings that do not follow the store's options keep their
  // defaults (ml stays 1 / ln 16 whatever m is).
  config.params = ruvonex::types::HNSWParams{};
  // The settings are independent values that publish no other data, so relaxed loads are enough
  // here and below.
  config.params.m = hnsw_m_.load(std::memory_order_relaxed);
  config.params.ef_construction = hnsw_ef_construction_.load(std::memory_order_relaxed);
  config.distance_fn = distance_metric_;
  config.quantization = pending_quantization_.load(std::memory_order_relaxed);
  config.segment_capacity = segment_capacity_.value_or(DEFAULT_SEGMENT_CAPACITY);
  return config;
}

bool VectorStore::has_engine() const { return engine_holder_.has_engine(); }

// Only computes the dimension and does not fix it in the table. With none fixed, n = 768 gives
// 768; with 768 fixed, n = 512 throws.
std::uint32_t VectorStore::resolve_dimensions(std::size_t n) const {
  const std::uint32_t d = records_.dimensions();
  if (d == 0) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      throw StoreError("Vector dimension mismatch: store expects 0, got " + std::to_string(n));
    }
    return static_cast<std::uint32_t>(n);
  }
  if (n != d) {
    throw StoreError("Vector dimension mismatch: store expects " + std::to_string(d) + ", got " +
                     std::to_string(n));
  }
  return d;
}

void VectorStore::build_and_publish_engine_from_refs(
    std::size_t dimensions, hnsw::VectorRefs vectors,
    std::span<const std::uint32_t> slots) {
  // Built aside, so a failed build throws before the swap and the current engine keeps serving.
  std::optional<SegmentManager> built;
  try {
    built.emplace(SegmentManager::build_parallel_with_slots_from_refs(segment_config(dimensions),
                                                                      vectors, slots));
  } catch (const HNSWError& e) {
    throw StoreError(std::string("Engine parallel build failed: ") + e.what());
  }
  // Segments it freezes before the next flush (a full one, on insert) must
  // not take the names of files the saved manifest lists.
  attach_new_engine(*built);
  // The previous manager is dropped; readers holding its view finish on it.
  with_engine_mut([&](std::optional<SegmentManager>& engine) { engine = std::move(built); });
}

void VectorStore::build_engine_from_live_records() { build_engine_from_live_records_and({}, {}); }

// vectors[i] belongs to slots[i], and the new slots must lie beyond every live one, so that
// appending them keeps the list ascending. With live slots 0 and 2 and new slots 3 and 4,
// all_slots becomes 0, 2, 3, 4 and live is 2.
void VectorStore::build_engine_from_live_records_and(
    hnsw::VectorRefs vectors, std::span<const std::uint32_t> slots) {
  const std::uint32_t dims = records_.dimensions();
  // A first batch into an empty table: its slots as given, without a copy
  // beside them through the build.
  if (records_.len() == 0) {
    if (!slots.empty()) build_and_publish_engine_from_refs(dims, vectors, slots);
    return;
  }
  std::vector<std::uint32_t> all_slots;
  all_slots.reserve(records_.len() + slots.size());
  records_.for_each_live([&](std::uint32_t slot, const RecordView&) { all_slots.push_back(slot); });
  // Counted from the slots gathered, not from len(), because it marks where the stored records end
  // and the given ones begin.
  const std::size_t live = all_slots.size();
  all_slots.insert(all_slots.end(), slots.begin(), slots.end());
  if (all_slots.empty()) return;
  if (live == 0) {
    build_and_publish_engine_from_refs(dims, vectors, all_slots);
    return;
  }
  // Only the first live slots can be read from the table; it does not hold the given records yet.
  // The build runs inside the callback, where the stored vectors are handed over.
  records_.with_vectors_by_slots(std::span(all_slots).first(live),
                                 [&](const std::vector<std::span<const float>>& stored) {
                                   if (vectors.empty()) {
                                     build_and_publish_engine_from_refs(dims, stored, all_slots);
                                     return;
                                   }
                                   // Copies the spans, not the floats, then appends the new ones
                                   // in the order of all_slots, so that position i means the same
                                   // record in both lists.
                                   std::vector<std::span<const float>> all(stored);
                                   all.reserve(all.size() + vectors.size());
                                   for (std::size_t i = 0; i < vectors.size(); ++i) all.push_back(vectors[i]);
                                   build_and_publish_engine_from_refs(dims, all, all_slots);
                                 });
}

// ---- reads ----------------------------------------------------------------

std::optional<std::pair<std::vector<float>, JsonValue>> VectorStore::get(std::string_view id) const {
  std::optional<Record> record = records_.get(id);
  if (!record) return std::nullopt;
  // The record is a local copy, so its parts can be moved out. A caller cannot tell absent
  // metadata from an empty object.
  return std::pair{std::move(record->vector),
                   record->metadata ? std::move(*record->metadata) : JsonValue::empty_object()};
}

std::vector<std::optional<std::pair<std::vector<float>, JsonValue>>> VectorStore::get_batch(
    std::span<const std::string> ids) const {
  std::vector<std::optional<std::pair<std::vector<float>, JsonValue>>> out;
  out.reserve(ids.size());
  // Each id is looked up on its own with no lock across the loop, so a concurrent write can show
  // in later entries only. Entry i answers ids[i], repeated ids included.
  for (const std::string& id : ids) out.push_back(get(id));
  return out;
}

bool VectorStore::contains(std::string_view id) const {
  const std::optional<std::uint32_t> slot = records_.get_slot(id);
  // A slot found for the id is not enough: it must also still be live.
  return slot && records_.is_live(*slot);
}

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  // Only a size hint; records inserted meanwhile just make the list grow.
  out.reserve(records_.len());
  records_.for_each_live([&](std::uint32_t, const RecordView& record) { out.push_back(record.id); });
  return out;
}

std::uint64_t VectorStore::count_by_filter(const MetadataFilter& filter) const {
  // Held until the return, through the full scan too. The lock lets waiting writers in first, so a
  // caller that already holds it shared, such as a read_metadata_index callback, must not call
  // this.
  std::shared_lock lock(metadata_lock_);
  if (std::optional<types::RoaringBitmap> bitmap = filter.evaluate_bitmap(metadata_index_, records_.slot_count())) {
    std::uint64_t count = 0;
    // The bitmap can name tombstoned slots, so each is tested: slots 1, 4 and 6 with 4 deleted
    // count as 2.
    for (std::uint32_t slot : *bitmap) count += records_.is_live(slot) ? 1 : 0;
    return count;
  }
  std::uint64_t count = 0;
  records_.for_each_live([&](std::uint32_t, const RecordView& record) {
    // Reached when the index cannot answer the filter. Absent metadata is tested as the default
    // value, so this can count records that delete_by_filter, which skips them, would leave.
    count += filter.matches(record.metadata ? *record.metadata : metadata::DEFAULT_METADATA) ? 1 : 0;
  });
  return count;
}

std::vector<std::string> VectorStore::take_open_repairs() { return durability_.take_open_repairs(); }

}  // namespace ruvonex::vector::store
