// VectorStore: one collection of records (string id, dense vector, JSON
// metadata) with its HNSW engine, metadata index and optional storage
// backend.
//
// Every structure of the store is keyed by the record table's slots. Slots
// are append-only: replacing an id tombstones its old slot and appends a new
// one, deleting only tombstones; compaction is the one operation that
// renumbers them, and it brings every slot-keyed structure along. The
// optional structures (multi-vector tokens, sparse vectors, edges, the
// text index) are features: the store raises replace, delete, compaction,
// checkpoint and restore events to them in one fixed order
// (store_feature.h).
//
// Concurrency:
// - Searches, gets and counts take no store-wide lock. A search loads the
//   published engine view once and keeps it for its whole run, so inserts,
//   freezes and engine swaps never disturb it; a record deleted before the
//   search turns its hits into results is never returned.
// - Inserts, batch deletes and edge writes hold write_lock shared;
//   compaction, rebuilds, merging's rebuild and the log-size checkpoint
//   hold it exclusive. The caller must still serialise mutations of one
//   store other than single inserts (the database object holds its own
//   lock exclusive around each), and must keep searches away while
//   compaction or a rebuild renumbers slots.
// - Concurrent single inserts of one id log in the order they apply: an
//   id's write lock (one of ID_WRITE_LOCKS, by hash) is held from the log
//   record to the last structure the insert changes.
// - Inserts and updates log before they change anything, deletions log
//   after; the log-size checkpoint, which empties the log, runs once the
//   write that started it is applied and while no other write is between
//   its change and its log record.
// - Lock order: write_lock, then the text index lock (text_feature.h),
//   then an id's write lock, then the record table's slot lock (shared),
//   then the engine lock (engine_holder.h), then the metadata index lock,
//   then the backend lock (durability.h). No path holds the text index lock
//   while it runs a checkpoint, whose flush commits the text index.
// - The other features' locks (token storage, sparse index, edge store;
//   store_feature.h) are taken after write_lock and never together with
//   one another, except that a sparse search holds the sparse lock around
//   the metadata lock and the multi-vector searches hold the token
//   storage's around the record table's.
// - No path holds the slot lock while it waits for the mutable segment's
//   lock, which searches hold while they test slots.
// - write_lock, the engine lock and the metadata index lock let a waiting
//   writer in before the readers that come after it
//   (base::WriterFirstMutex), so that searches and concurrent inserts
//   cannot keep a writer out for good. The price: no path may take one of
//   them shared while it already holds it, and shared holders keep to the
//   lock order above like everyone else.
//
// Errors are StoreErrors carrying the messages below; the engine's errors
// arrive with their text kept.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/writer_first_mutex.h"
#include "src/types/json_value.h"
#include "src/types/metric.h"
#include "src/types/text_engine.h"
#include "src/vector/error/store_error.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/muvera/config.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/muvera/storage.h"
#include "src/vector/muvera/tokens.h"
#include "src/vector/sparse/index.h"
#include "src/vector/sparse/sparse_vector.h"
#include "src/vector/store/accessors.h"
#include "src/vector/store/change_count.h"
#include "src/vector/store/durability.h"
#include "src/vector/store/edge_feature.h"
#include "src/vector/store/edge_store/edge_store.h"
#include "src/vector/store/engine_holder.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/input.h"
#include "src/vector/store/multivec_feature.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/sparse_feature.h"
#include "src/vector/store/store_feature.h"
#include "src/vector/store/text_feature.h"

namespace ruvonex::vector::store {

namespace persistence {
class StoreBuilder;
}  // namespace persistence

using hnsw::segment_manager::PublishedSegmentView;
using hnsw::segment_manager::SegmentConfig;
using hnsw::segment_manager::SegmentManager;

// Creation options; absent values take the defaults noted.
struct VectorStoreOptions {
  std::size_t dimensions = 0;                   // 0 leaves the dimension to the first insert
  std::optional<std::size_t> m;                 // 16
  std::optional<std::size_t> ef_construction;   // 100
  std::optional<std::size_t> ef_search;         // 100
  bool quantization = false;                    // new segments store SQ8 codes
  std::optional<types::Metric> metric;          // L2
  std::optional<bool> rescore;                  // the value of quantization
  std::optional<float> oversample;              // 3.0
  std::optional<std::size_t> max_memory_bytes;  // no limit
  std::optional<std::size_t> segment_capacity;  // 100,000 vectors per mutable segment
  // Present: the store starts with a text index of this budget (created
  // with a new database or an in-memory store; an existing database
  // reopens its index, if it has one, with the default budget instead).
  std::optional<types::TextSearchConfig> text_search_config;
  // Present for a multi-vector store: its encoder's configuration and token
  // dimension. The store's dimension then is the encoding's and its metric
  // InnerProduct, whatever dimensions and metric say.
  std::optional<muvera::StoredMultiVectorConfig> multi_vector;
};

// One empty object for every reader of metadata held as nothing.
inline const types::JsonValue& shared_empty_object() noexcept {
  static const types::JsonValue value = types::JsonValue::empty_object();
  return value;
}

// A search hit's metadata, read as a JsonValue: an empty object when the
// record has none. The value is immutable and may be shared with the table
// that holds the record, so a hit costs no copy of it, and it stays as it
// was when the hit was found even if the record is changed or deleted.
class HitMetadata {
 public:
  HitMetadata() = default;
  // Implicit: a hit is built from a JsonValue.
  HitMetadata(types::JsonValue value)
      : held_(value.is_empty_object() ? nullptr
                                     : std::make_shared<const types::JsonValue>(std::move(value))) {}
  // Null reads as an empty object.
  explicit HitMetadata(std::shared_ptr<const types::JsonValue> shared) noexcept
      : held_(std::move(shared)) {}

  const types::JsonValue& get() const noexcept { return held_ ? *held_ : shared_empty_object(); }
  // Implicit: read wherever a JsonValue is.
  operator const types::JsonValue&() const noexcept { return get(); }
  bool is_null() const noexcept { return get().is_null(); }

  friend bool operator==(const HitMetadata& a, const HitMetadata& b) noexcept {
    return a.get() == b.get();
  }
  friend bool operator==(const HitMetadata& a, const types::JsonValue& b) noexcept {
    return a.get() == b;
  }

 private:
  std::shared_ptr<const types::JsonValue> held_;
};

// One hit of a store search: smaller distances are closer.
struct SearchResult {
  std::string id;
  float distance;
  HitMetadata metadata;
};

// A (slot, distance) hit before it is turned into a SearchResult.
using SlotHit = std::pair<std::size_t, float>;

// One item of a batch insert.
struct BatchItem {
  std::string id;
  std::vector<float> vector;
  types::JsonValue metadata;
};

// A batch item's metadata in one pointer: a batch of a million items keeps
// them all while its index is built, and most carry an empty object, which
// here takes no room of its own. Reads as the value it was made from.
class ItemMetadata {
 public:
  ItemMetadata() : ItemMetadata(types::JsonValue()) {}
  // Implicit both ways: the item is built from, and read as, a JsonValue.
  ItemMetadata(types::JsonValue value)
      : held_(value.is_empty_object() ? nullptr : std::make_unique<const types::JsonValue>(std::move(value))) {}
  ItemMetadata(const ItemMetadata& other)
      : held_(other.held_ ? std::make_unique<const types::JsonValue>(*other.held_) : nullptr) {}
  ItemMetadata(ItemMetadata&&) noexcept = default;
  ItemMetadata& operator=(const ItemMetadata& other) {
    if (this != &other) *this = ItemMetadata(other);
    return *this;
  }
  ItemMetadata& operator=(ItemMetadata&&) noexcept = default;

  operator const types::JsonValue&() const { return held_ ? *held_ : shared_empty_object(); }

 private:
  std::unique_ptr<const types::JsonValue> held_;  // nothing: an empty object
};

// One item of a batch insert whose vector the caller keeps (a row of a
// matrix it holds): the store reads it during the call only.
struct BorrowedBatchItem {
  std::string id;
  std::span<const float> vector;
  ItemMetadata metadata;
};

// One record of set_items; a record with text is indexed for full-text
// search as set_with_text indexes it.
struct TextBatchItem {
  std::string id;
  std::vector<float> vector;
  types::JsonValue metadata;
  std::optional<std::string> text;
};

// One hit of search_text_with_metadata: the id, its BM25 score and the
// metadata of the id's live record.
struct TextHit {
  std::string id;
  float score;
  HitMetadata metadata;
};

// The refusals of update_with_text that concern what the caller gave, not
// the store: each carries its reason beside its message, so that a caller
// that sorts errors by message can tell them apart.
class TextUpdateRefusal : public StoreError {
 public:
  enum class Reason {
    NoRecord,        // "Vector with ID '{}' not found": no live record has the id
    TextGivenTwice,  // "Cannot provide both 'text' parameter and 'metadata.text' - ..."
  };
  TextUpdateRefusal(Reason reason, const std::string& message) : StoreError(message), reason_(reason) {}
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// The result of one query of a batch search.
using BatchSearchOutcome = std::variant<std::vector<SearchResult>, StoreError>;

// A multi-vector search with re-ranking scores every live record exactly
// while the store holds at most this many.
inline constexpr std::uint32_t MULTI_VECTOR_EXACT_SEARCH_LIMIT = 5'000;

// Searches of a store without an engine answer by brute force; from this
// many live records on, ensure_index_ready builds the engine first.
inline constexpr std::uint32_t INDEX_REBUILD_MIN_RECORDS = 101;

// set_items gives a list of records with text a frozen segment of its own,
// built in parallel, from this many records on; a shorter list goes into
// the mutable segment one record after another, as single inserts do: a
// build of fewer records runs on one thread all the same, and each small
// segment would cost every search one more graph walk and the merges one
// more rebuild of all the others.
inline constexpr std::size_t TEXT_LIST_SEGMENT_MIN_ITEMS = 512;

// A flush compacts first when more than this share of the slots is
// tombstoned.
inline constexpr float AUTO_COMPACT_THRESHOLD = 0.25f;

class VectorStore {
 public:
  // An in-memory store, or a persistent one when storage is given.
  explicit VectorStore(const VectorStoreOptions& options,
                       std::shared_ptr<StorageHandle> storage = nullptr);
  ~VectorStore();

  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // A new, empty, in-memory multi-vector store for tokens of token_dim
  // floats. Throws the encoder's StoreErrors ("d_proj ({}) cannot exceed
  // token_dim ({})", "vector dimension exceeds u32::MAX").
  static std::unique_ptr<VectorStore> multi_vector_with(std::size_t token_dim,
                                                        const muvera::MultiVectorConfig& config);
  static std::unique_ptr<VectorStore> multi_vector(std::size_t token_dim) {
    return multi_vector_with(token_dim, muvera::MultiVectorConfig{});
  }

  // ---- records ------------------------------------------------------------

  // Inserts the record, or replaces the live record of the same id, and
  // makes it searchable at once; returns its new slot. The first insert
  // fixes the dimension and creates the engine. A persistent store logs the
  // record before it changes anything and syncs the log before returning;
  // a failed log write fails the insert with the store as it was. Fails,
  // storing nothing, with "Vector dimension mismatch: store expects {}, got
  // {}", "Engine insert failed: {}" for a vector the engine refuses (NaN
  // or infinity) and "Vector components too large: the squared norm
  // exceeds the float32 range". The insert that fills the log runs the
  // log-size checkpoint last; the record is durable in the log by then, so
  // a failed checkpoint does not fail it (the log keeps the records, and
  // the next write or flush checkpoints again).
  // With a text index, the record's text document follows its metadata:
  // a string member "text" is indexed (and logged) as set_with_text
  // indexes a text, and a record replaced without one loses its document,
  // queued once the record is logged. set_batch, update, set_items,
  // set_hybrid_sparse and store do the same.
  std::uint32_t set(std::string_view id, std::vector<float> vector, types::JsonValue metadata);

  // Inserts or replaces many records; returns the new slots of the replaced
  // ids in batch order, then those of the new ids in batch order. Every item
  // is checked before anything is written, so a refused batch changes
  // nothing. New ids are indexed by one parallel build: the store's first
  // engine (over every live record) or one new frozen segment. Writes no log
  // record: the slots become durable at the next checkpoint. With a text
  // index each id's document then follows its metadata, as with set() (of
  // an id repeated in the batch the last item decides).
  std::vector<std::uint64_t> set_batch(std::vector<BatchItem> items);
  // set_batch over vectors the caller keeps, which spares a copy of each
  // vector beside the table's while the batch is stored and indexed.
  std::vector<std::uint64_t> set_batch_borrowed(std::vector<BorrowedBatchItem> items);

  // Deletes the live records of the ids; returns how many it deleted
  // (unknown and repeated ids are skipped). A persistent store logs every
  // deletion and syncs once; a log error is returned after the deletions
  // are made in memory.
  // Each deleted record also leaves the sparse index, and every edge that
  // touches its id is removed; the edge deletions are logged before the
  // record deletions.
  std::uint64_t delete_batch(std::span<const std::string> ids);
  // delete_batch of the live records whose metadata is present and passes
  // the filter (records without metadata never match); 0, logging nothing,
  // when none does.
  std::uint64_t delete_by_filter(const MetadataFilter& filter);

  // The vector and metadata of the id's live record (an empty object when
  // it has none), or nothing.
  std::optional<std::pair<std::vector<float>, types::JsonValue>> get(std::string_view id) const;
  // get for each id, in order.
  std::vector<std::optional<std::pair<std::vector<float>, types::JsonValue>>> get_batch(
      std::span<const std::string> ids) const;
  bool contains(std::string_view id) const;
  // Live records, all of them or those whose metadata passes the filter
  // (records without metadata are tested as an empty object, as searches
  // test them).
  std::uint32_t len() const { return records_.len(); }
  bool is_empty() const { return len() == 0; }
  std::uint64_t count_by_filter(const MetadataFilter& filter) const;
  // The ids of the live records, ascending by slot.
  std::vector<std::string> ids() const;

  // Copies of every live record (id, vector, metadata; absent metadata stays
  // absent), ascending by slot.
  std::vector<Record> items() const;

  // Changes the id's live record. With a vector the record is replaced
  // through set() (metadata: the given, else the current one); with only
  // metadata the record keeps its slot and vector, and a persistent store
  // logs (id, vector, new metadata) and syncs before anything changes, and
  // runs the log-size checkpoint once the change is made. With a text
  // index the record's document follows the new metadata as with set():
  // its string "text" is logged with the record and indexed, and without
  // one the document is removed, either queued once logged.
  // Fails with "Vector with ID '{}' not found" for an id without a live
  // record.
  void update(std::string_view id, std::optional<std::vector<float>> vector,
              std::optional<types::JsonValue> metadata);

  // The store's statistics.
  accessors::StoreInfo info() const;

  // ---- search -------------------------------------------------------------

  // The k nearest live records, restricted by the filter when one is given,
  // with search width ef (the store's ef_search when absent, at least k),
  // keeping only hits at most max_distance away. Fails with
  // "Invalid search parameters: k=0. Requirement: k > 0",
  // "Query dimension mismatch: expected {}, got {}",
  // "Query vector contains invalid values (NaN or Infinity)" and
  // "Cannot search cosine index with zero vector query".
  std::vector<SearchResult> search_with_options(std::span<const float> query, std::size_t k,
                                                const MetadataFilter* filter,
                                                std::optional<std::size_t> ef,
                                                std::optional<float> max_distance) const;
  // At most k (slot, distance) hits of live records, nearest first, with
  // width ef: fewer only when fewer live records are indexed. The engine's
  // hits on tombstoned records are skipped, widening the search as far as
  // needed (up to scoring every live record exactly). An SQ8 store with
  // rescoring fetches k × oversample candidates and rescores them with
  // full-precision distances. A hit may name a slot deleted while the
  // search ran.
  std::vector<SlotHit> knn_search_ef(std::span<const float> query, std::size_t k,
                                     std::size_t ef) const;
  // knn_search_ef with the width max(ef or ef_search, k).
  std::vector<SlotHit> knn_search_with_ef(std::span<const float> query, std::size_t k,
                                          std::optional<std::size_t> ef) const;
  // The k nearest live records whose metadata passes the filter; the
  // engine's distances, no rescoring. When the metadata index answers the
  // filter with a small set of records, they are all scored exactly.
  std::vector<SearchResult> knn_search_with_filter_ef(std::span<const float> query,
                                                      std::size_t k, const MetadataFilter& filter,
                                                      std::optional<std::size_t> ef) const;
  // search_with_options for every query on the work-stealing pool; one
  // query's error does not stop the others.
  std::vector<BatchSearchOutcome> search_batch_with_filter(
      std::span<const std::vector<float>> queries, std::size_t k, const MetadataFilter* filter,
      std::optional<std::size_t> ef, std::optional<float> max_distance) const;

  // One batch search that any number of threads work on at once, each
  // taking the next query nobody took yet. A caller may use the outcomes of
  // finished queries, in the order they finished, while the others are
  // still searched. The queries and the filter must outlive it; work() and
  // work_one() run under the same protection as any search of the store
  // (the store must not go away meanwhile).
  class BatchSearch {
   public:
    BatchSearch(const VectorStore& store, std::span<const std::span<const float>> queries,
                std::size_t k, const MetadataFilter* filter, std::optional<std::size_t> ef,
                std::optional<float> max_distance);
    BatchSearch(const VectorStore& store, std::span<const std::vector<float>> queries,
                std::size_t k, const MetadataFilter* filter, std::optional<std::size_t> ef,
                std::optional<float> max_distance);
    BatchSearch(const BatchSearch&) = delete;
    BatchSearch& operator=(const BatchSearch&) = delete;

    std::size_t size() const { return outcomes_.size(); }
    // Searches queries until every query is taken.
    void work();
    // Searches the next query not yet taken; false when none was left.
    bool work_one();
    // The queries nobody took yet (a snapshot).
    std::size_t untaken() const {
      const std::size_t taken = next_.load(std::memory_order_relaxed);
      return taken >= outcomes_.size() ? 0 : outcomes_.size() - taken;
    }
    // The query that finished as the position-th (from 0), or nothing
    // while fewer queries have finished.
    std::optional<std::size_t> finished(std::size_t position) const {
      const std::size_t query = order_[position].load(std::memory_order_acquire);
      if (query == 0) return std::nullopt;
      return query - 1;
    }
    // Blocks until a query finished as the position-th; the queries not
    // finished yet must be taken (or be taken by a thread that is working).
    void wait_finished(std::size_t position) const;
    // Query i's outcome, once it finished.
    const BatchSearchOutcome& outcome(std::size_t i) const { return outcomes_[i].outcome; }
    // Frees the results of finished query i once the caller is done with
    // them, leaving an empty list; an error stays as it is.
    void drop_results(std::size_t i) {
      if (auto* results = std::get_if<0>(&outcomes_[i].outcome)) {
        std::vector<SearchResult>().swap(*results);
      }
    }
    // Every outcome, once all finished.
    std::vector<BatchSearchOutcome> take_outcomes();

   private:
    const VectorStore& store_;
    const std::vector<std::span<const float>> queries_;
    const std::size_t k_;
    const MetadataFilter* const filter_;
    const std::optional<std::size_t> ef_;
    const std::optional<float> max_distance_;
    // Loaded once for the batch; dropped by whoever finishes the last query.
    std::shared_ptr<const PublishedSegmentView> view_;
    // One outcome per cache line: neighbouring outcomes are filled by
    // different threads and then read and freed by the caller, and sharing
    // lines they would pass them back and forth between cores.
    struct alignas(64) OutcomeSlot {
      BatchSearchOutcome outcome;
    };
    std::vector<OutcomeSlot> outcomes_;
    // order_[p] is 1 + the query that finished as the p-th, 0 until then.
    std::unique_ptr<std::atomic<std::size_t>[]> order_;
    alignas(64) std::atomic<std::size_t> next_{0};
    alignas(64) std::atomic<std::size_t> finished_{0};
  };

  // ---- full-text search (text_ops.cc) -------------------------------------

  // Gives the store a text index when it has none (a second call changes
  // nothing and succeeds): in memory for an in-memory store, else in
  // text_index_folder(storage_path()), reopening an index found there. The
  // writer budget is the config's, else the store's creation config's,
  // else 50. An opening error is thrown and leaves the store without one.
  void enable_text_search_with_config(std::optional<types::TextSearchConfig> config);
  void enable_text_search() { enable_text_search_with_config(std::nullopt); }
  bool has_text_search() const;
  // Drops the text index, which stops and joins its threads; the store then
  // has no text search until it is enabled again (which reopens a
  // persistent store's index). Text queued since the last commit is lost
  // from the index: flush first (a persistent store's log still holds it).
  void drop_text_index();

  // set() of the record, with the text queued for the id's document (it
  // replaces any earlier text; searchable after the next flush). The
  // vector is checked before anything is queued. Returns and throws as
  // set(); also throws "Text search not enabled. Call enable_text_search()
  // first." and the text index's refusals (e.g. an id too long for it), in
  // which case nothing is stored. A persistent store logs the text with the
  // record (a text over 64 MiB or not UTF-8 is refused first), so the text is
  // as durable as the record: an open gives the log's texts and deletions
  // back to the text index and commits it.
  std::uint32_t set_with_text(std::string_view id, std::vector<float> vector,
                              std::string_view text, types::JsonValue metadata);
  // Inserts the items as set_with_text (items with text) and set (the
  // others) would one after the other: a list shorter than
  // TEXT_LIST_SEGMENT_MIN_ITEMS goes into the mutable segment item by item,
  // a longer one into one new frozen segment built in parallel, as
  // set_batch builds one for new ids. Every item is
  // first checked, in list order, with the checks and errors of those
  // calls; the first item refused cuts the list there: the items before it
  // are inserted (an id repeated among them ends with its last item), its
  // error is thrown after them, and it and the items after it change
  // nothing. With a text index an item without text takes its metadata's
  // string "text" as its text, as set() does, and an item without either
  // removes the id's document. A persistent store logs each item with its
  // text before anything changes and syncs the log once, before returning
  // or throwing; texts are queued only for items that passed the checks
  // and were logged. Returns the number of items inserted (all of them). A
  // log write or sync error is thrown instead of a refusal: a failed append
  // cuts the list at its item as a refusal does, a failed sync leaves the
  // logged items in memory.
  std::size_t set_items(std::span<TextBatchItem> items);

  // The best k committed documents for the query, best first by BM25
  // score. Throws "Text search not enabled. Call enable_text_search()
  // first." and the text index's errors (e.g. "Invalid query: ...").
  std::vector<types::TextSearchResult> search_text(std::string_view query, std::size_t k) const;

  // ---- text requests (text_requests.cc), over the text operations above --
  // update_with_text reads the record and then rewrites it, so the caller
  // serialises it with every other write of the store, single inserts
  // included; search_text_with_metadata commits, which is a write, so the
  // caller serialises it with the writes other than single inserts, as any
  // such write (the database object holds its lock exclusive around each).
  // Each step takes its own locks and lets them go before the next step
  // runs: the lock order is that of the operations they call.

  // Rewrites the id's live record whole with the text: the vector given,
  // else the current one; the metadata given, else the current one. When
  // that metadata is an object its member "text" is set to the text; given
  // metadata that already has a member "text" is refused. With a text index
  // the record is written by set_with_text, so its document becomes the
  // text; without one by set, the text then living in the metadata only
  // (this never creates a text index). Throws TextUpdateRefusal, storing
  // nothing: NoRecord ("Vector with ID '{}' not found", also for a deleted
  // record), checked first, and TextGivenTwice ("Cannot provide both 'text'
  // parameter and 'metadata.text' - use one or the other"); otherwise what
  // set_with_text or set throws.
  void update_with_text(std::string_view id, std::optional<std::vector<float>> vector,
                        std::optional<types::JsonValue> metadata, std::string_view text);

  // commit_text, then search_text: the best k documents, every text written
  // before included, each with the metadata of its id's live record (an
  // empty object for a record without metadata and for an id whose record
  // is gone: an index can hold a document longer than its record, e.g. one
  // deleted while the store had its text index dropped). Throws what
  // commit_text and search_text throw; a failed commit searches nothing.
  std::vector<TextHit> search_text_with_metadata(std::string_view query, std::size_t k);

  // Runs fn on the text index as a search engine (nullptr without one)
  // under the text index lock held shared, and returns fn's result. Take
  // it before the metadata index lock, never inside it.
  template <typename Fn>
  decltype(auto) read_text_index(Fn&& fn) const {
    std::shared_lock lock(text_.lock);
    return std::forward<Fn>(fn)(text_.engine());
  }
  // Runs fn on the metadata index under its lock held shared, and returns
  // fn's result.
  template <typename Fn>
  decltype(auto) read_metadata_index(Fn&& fn) const {
    std::shared_lock lock(metadata_lock_);
    const metadata::MetadataIndex& index = metadata_index_;
    return std::forward<Fn>(fn)(index);
  }

  // ---- sparse vectors (sparse_ops.cc) ----------------------------------------

  // Creates the empty sparse index when there is none; never replaces one.
  void enable_sparse();
  bool has_sparse() const;
  // Gives the id the sparse vector and metadata, keeping its dense vector;
  // a new id is stored with a zero dense vector that the engine never sees.
  // A persistent store logs the record (not the sparse vector, which
  // becomes durable at the next flush) and syncs.
  void set_sparse(std::string_view id, const sparse::SparseVector& vector,
                  types::JsonValue metadata);
  // set(id, dense, metadata), then the sparse vector for the new slot; the
  // log-size checkpoint runs once both are in place.
  void set_hybrid_sparse(std::string_view id, std::vector<float> dense,
                         const sparse::SparseVector& vector, types::JsonValue metadata);
  // The k live records with the greatest dot product with the query, best
  // first, restricted by the filter when one is given; distance is the
  // negated dot product. Fails with "Sparse index not enabled. Call
  // enable_sparse() first".
  std::vector<SearchResult> sparse_search(const sparse::SparseVector& query, std::size_t k,
                                          const MetadataFilter* filter) const;
  // Reciprocal rank fusion (k = 60) of 4 × k dense hits, weighted alpha
  // (clamped to [0, 1]), and 4 × k sparse hits, weighted 1 − alpha; a
  // search whose weight is 0 is not run. Distance is the negated fused
  // score, best first; a hit found by both keeps the dense hit's metadata.
  std::vector<SearchResult> hybrid_sparse_search(std::span<const float> dense_query,
                                                 const sparse::SparseVector& sparse_query,
                                                 std::size_t k, float alpha,
                                                 const MetadataFilter* filter) const;

  // ---- edges (edge_ops.cc) ----------------------------------------------------

  // Creates the empty edge store when there is none; never replaces one.
  void enable_edges();
  // Inserts or replaces one edge. A persistent store logs it and syncs
  // before it becomes visible; a log failure leaves the edges unchanged.
  void add_edge(edge_store::Edge edge);
  // add_edge for each edge, logged in full and synced once before any is
  // visible; returns how many identities were new. An empty list changes
  // nothing.
  std::size_t add_edges(std::vector<edge_store::Edge> edges);
  // Removes the edge, then logs the removal and syncs; false, logging
  // nothing, when there was none. A log failure is thrown after the edge
  // is removed in memory.
  bool remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type);
  // Runs fn on the edge store (nullptr when edges were never enabled) under
  // its read lock and returns fn's result.
  template <typename Fn>
  decltype(auto) read_edges(Fn&& fn) const {
    std::shared_lock lock(edges_.lock);
    return std::forward<Fn>(fn)(edges_.store ? &*edges_.store : nullptr);
  }

  // ---- multi-vector records (multivec_ops.cc) --------------------------------

  bool is_multi_vector() const { return muvera_encoder_.has_value(); }
  // The encoder of a multi-vector store, or nullptr.
  const muvera::MuveraEncoder* muvera_encoder() const {
    return muvera_encoder_ ? &*muvera_encoder_ : nullptr;
  }
  // Stores a record of token vectors: pooled when the configuration asks,
  // encoded as the record's vector and kept in the token storage at the
  // record's slot. An item that is refused leaves nothing behind. Fails with
  // "Cannot store token embeddings in regular store. ...", "Cannot store
  // empty token set", "Token {} has dimension {} but expected {}", "Token
  // count {} exceeds max_tokens {}", the token storage's limits and set()'s
  // errors.
  void store(std::string_view id, const std::vector<std::vector<float>>& tokens,
             types::JsonValue metadata);
  // The search entry for a token-list query. Fails with "Cannot query regular
  // store with token embeddings. ..." on a store without encoder, otherwise
  // as search_multi_internal.
  std::vector<SearchResult> query_with_options(std::span<const muvera::TokenView> tokens,
                                               std::size_t k,
                                               const input::SearchOptions& options) const;
  // MaxSim over k × factor encoded candidates; distance −score.
  std::vector<SearchResult> search_multi_rerank(std::span<const muvera::TokenView> tokens,
                                                std::size_t k, std::size_t factor) const;

  // ---- maintenance --------------------------------------------------------

  // Removes the tombstoned slots, renumbering the live records densely in
  // their order, and brings the token storage and the sparse index along;
  // drops the edges whose ends are not both live ids; and rebuilds the
  // engine and the metadata index from the live records;
  // returns how many slots it removed (0 changes nothing). Memory only.
  std::size_t compact();
  // Compacts when records are deleted, freezes the mutable segment and
  // merges two or more frozen segments into one, reordered for locality.
  // vectors_reordered is 0 when no merge ran.
  OptimizationStats optimize();

  // Replaces the engine by one built in parallel from every live record
  // (nothing happens when there is none). Fails with "Engine parallel build
  // failed: {}", leaving the engine as it was.
  void rebuild_index();

  // Builds the engine when a store with more than 100 live records has none.
  void ensure_index_ready();
  bool needs_index_rebuild() const;
  bool has_engine() const;

  // Copies the live records of other (read only), their ids prefixed with
  // key_prefix, skipping ids this store already holds, with their sparse
  // vectors (not their tokens or edges); then rebuilds the engine. Returns how many records it copied. Fails with "Dimension
  // mismatch: self={}, other={}". The caller excludes every other user of
  // both stores.
  std::size_t merge_from_with_prefix(const VectorStore& other,
                                     std::optional<std::string_view> key_prefix);

  // ---- durability (flush.cc) ----------------------------------------------

  // Compacts when more than AUTO_COMPACT_THRESHOLD of the slots are
  // tombstoned, then runs flush_internal(false), all under write_lock held
  // exclusive. A compaction error ends the flush before anything is written.
  // Writes nothing when no compaction is due and nothing changed since the
  // files last held everything (see flush_if_changed).
  void flush();
  // close's flush: flush() unless nothing that the database files hold has
  // changed since the last complete flush of this session, or since an open
  // that found the files complete (no log to replay, the saved segments
  // matching the records). An in-memory store counts its last complete
  // flush alike. Returns whether it flushed. It starts no background merge:
  // the store is about to go, and its files are as complete without one.
  bool flush_if_changed();
  // A text search's commit: commits the text queued since the last commit,
  // so that searches see every text written before, without the rest of a
  // flush. The log keeps the records (texts included) until the next
  // checkpoint, which the open's replay hands to the index again. Nothing
  // without a text index or with nothing queued; the commit's error is
  // thrown and keeps the queued work marked.
  void commit_text();
  // The log-size checkpoint; the caller holds write_lock (exclusive, so
  // that no write is between its log record and its change) and not the
  // text index lock. With a vector file it commits the text index, then
  // writes only the dirty rows and the records snapshot and empties the
  // log; without one it runs flush_internal(true).
  void checkpoint_wal_locked();
  // Whether the database's files were removed or replaced while it was
  // open (check_files_in_place would throw): the store can no longer save
  // anything, and a close lets it go all the same.
  bool files_replaced() const;
  // The database path as the caller passed it to open; none in memory.
  const std::optional<std::string>& storage_path() const { return durability_.path(); }
  // What the open that made this store rebuilt from other files, or had to
  // leave out, because a file was damaged, one sentence each; empty after a
  // clean open. Each
  // call hands them over once. The caller shows them as warnings.
  std::vector<std::string> take_open_repairs();

  // ---- settings and views -------------------------------------------------

  std::uint32_t dimensions() const { return records_.dimensions(); }
  types::Metric metric() const { return distance_metric_; }
  std::size_t ef_search() const { return hnsw_ef_search_.load(std::memory_order_relaxed); }
  void set_ef_search(std::size_t ef) {
    const ChangeNote change = note_change();
    hnsw_ef_search_.store(ef, std::memory_order_relaxed);
  }
  bool is_quantized() const { return pending_quantization_.load(std::memory_order_relaxed); }
  bool is_persistent() const { return durability_.is_persistent(); }
  // The engine's current read view, or nullptr when there is no engine.
  std::shared_ptr<const PublishedSegmentView> published_view() const { return engine_holder_.published_view(); }
  const RecordStore& records() const { return records_; }

 private:
  // ---- change counting (change_count.h) ----
  // Every public operation that changes what a flush writes holds one of
  // these while it runs.
  using ChangeNote = ChangeCount::Note;
  ChangeNote note_change() { return durability_.note_change(); }

  // ---- features ----
  // Raise the replace, delete or deletions-logged event to every feature,
  // in features_ order; nothing for an empty batch. features_deleted
  // returns the log writes the features ask for.
  void features_replaced(std::span<const SlotMove> moves);
  std::vector<LogWrite> features_deleted(std::span<const DeletedRecord> deleted);
  void features_deletions_logged(std::span<const DeletedRecord> deleted, bool logged);

  // ---- sparse helpers ----
  std::vector<SearchResult> sparse_candidates_to_results(
      const std::vector<sparse::index::SlotScore>& candidates) const;
  // Inserts the sparse vectors of other's source slots at the paired slots.
  void copy_sparse_vectors(const VectorStore& other,
                           std::span<const std::pair<std::uint32_t, std::uint32_t>> copied);

  // ---- maintenance helpers (compaction.cc); write_lock held exclusive by
  // the caller ----
  std::size_t compact_locked();
  void rebuild_index_locked();

  // ---- multi-vector helpers (multivec_ops.cc) ----
  void store_multi_internal(std::string_view id, std::span<const muvera::TokenView> tokens, types::JsonValue metadata);
  // Refuses an empty query, a filter, a max_distance and a token of the
  // wrong length; then Rerank Off gives search_multi_approx, otherwise a
  // store of 1 to 5,000 live records search_multi_bruteforce and a larger
  // (or empty) one search_multi_rerank.
  std::vector<SearchResult> search_multi_internal(std::span<const muvera::TokenView> tokens, std::size_t k,
                                                  const input::SearchOptions& options) const;
  // Encoded search only: the engine's distances of the encodings.
  std::vector<SearchResult> search_multi_approx(std::span<const muvera::TokenView> tokens, std::size_t k) const;
  // Exact MaxSim over every live record; distance −score.
  std::vector<SearchResult> search_multi_bruteforce(std::span<const muvera::TokenView> tokens, std::size_t k) const;

  // ---- engine helpers (vector_store.cc) ----
  SegmentConfig segment_config(std::size_t dimensions) const;
  // EngineHolder::with_mut on the store's engine.
  template <typename Op>
  decltype(auto) with_engine_mut(Op&& op) {
    return engine_holder_.with_mut(std::forward<Op>(op));
  }
  // The dimension a vector of length n gives the store: the fixed one, or n
  // when none is fixed. Fails with "Vector dimension mismatch: store
  // expects {}, got {}".
  std::uint32_t resolve_dimensions(std::size_t n) const;
  void build_and_publish_engine_from_refs(std::size_t dimensions,
                                          hnsw::VectorRefs vectors,
                                          std::span<const std::uint32_t> slots);
  // Builds the engine from every live record (none: leaves it alone).
  void build_engine_from_live_records();
  // The same over the live records and then the given records, which the
  // table does not hold yet (slots ascending, beyond every live slot).
  void build_engine_from_live_records_and(hnsw::VectorRefs vectors,
                                          std::span<const std::uint32_t> slots);
  // Lets the empty slots first .. first + count - 1 read their vectors from
  // the engine's mutable segment, which holds them at full precision;
  // false when it does not (the slots are then filled with copies).
  bool borrow_engine_rows(std::uint32_t first, std::size_t count);

  // ---- insert helpers (crud.cc) ----
  void ensure_segments_initialized(std::size_t n);
  void check_memory_pressure();
  // Throws what set() would refuse the record for (dimension, NaN or
  // infinity, what the log could not hold, with its text when given);
  // changes nothing. Returns check_storable's metadata text.
  [[nodiscard]] std::string check_insertable(std::string_view id, std::span<const float> vector,
                                             const types::JsonValue& metadata,
                                             std::optional<std::string_view> text = std::nullopt) const;
  // What an insert without text does to the id's text document.
  enum class ReplacedText { Keep, Remove };
  // set() of a record check_insertable accepted (metadata_json: what it
  // returned), without the log-size checkpoint; write_lock held shared by
  // the caller. A given text is
  // logged with the record, for the replay to restore it, and queued in
  // the text index once logged (text_.lock held exclusive by the caller,
  // and the index's check_document passed). Without a text,
  // ReplacedText::Remove queues the removal of the replaced record's
  // document once logged (text_.lock held exclusive, a text index
  // present).
  std::uint32_t insert_checked(std::string_view id, std::vector<float> vector, types::JsonValue metadata,
                               std::string_view metadata_json, std::optional<std::string_view> text = std::nullopt,
                               LogSync sync = LogSync::Now, ReplacedText replaced_text = ReplacedText::Keep);
  // The changes of insert_checked once its record is logged: the table,
  // the engine's mutable segment, the metadata index and the features.
  // The caller holds the id's write lock and has made the engine exist
  // (ensure_segments_initialized).
  std::uint32_t apply_insert(std::string_view id, std::span<const float> vector,
                             const types::JsonValue& metadata);
  // set_batch without its lock and without the log-size checkpoint, of
  // items that check_insertable accepted and the log holds (a list with
  // text).
  std::vector<std::uint64_t> insert_batch(std::vector<BatchItem> items);

  // ---- the text document of a write without text (text_ops.cc) ----
  // set() of a record check_insertable has not yet seen, without the
  // log-size checkpoint, with the record's text document following its
  // metadata (set()'s rule); write_lock held shared by the caller, and not
  // the text index lock, which it takes.
  std::uint32_t insert_following_text(std::string_view id, std::vector<float> vector,
                                      types::JsonValue metadata);
  // The text index's side of a batch of records without texts, which the
  // batch does not log: each id's document is set to its metadata's text,
  // or removed from an id that has a record now. Gathered before the write
  // (which moves the items), queued after it and before its log-size
  // checkpoint; nothing without a text index.
  struct TextFollowUp {
    std::string id;
    std::optional<std::string> text;  // nothing: remove the document
  };
  template <typename Item>
  std::vector<TextFollowUp> text_follow_ups(const std::vector<Item>& items) const;
  void apply_text_follow_ups(std::span<const TextFollowUp> follow_ups);
  // Whether the batch's items are logged, and so were checked for the log
  // before: the batch then need not serialise their metadata again.
  enum class ItemsLogged { No, Yes };
  template <typename Item>
  std::vector<std::uint64_t> insert_batch_of(std::vector<Item>& items, ItemsLogged logged = ItemsLogged::No);
  // insert_batch_of's steps and what they pass on (crud.cc).
  template <typename Item>
  class BatchInsert;
  // How many items, from the first, set_items takes: it stops at the first
  // item that check_insertable, a dimension fixed by an earlier item of the
  // list, or a missing text index refuses, and stores that refusal.
  // metadata_json receives check_insertable's metadata text of each item
  // taken. text_.lock held by the caller.
  std::size_t checked_prefix(std::span<const TextBatchItem> items, std::vector<std::string>& metadata_json,
                             std::exception_ptr& refusal) const;
  // The error of an insert whose vector length is not the engine's.
  static StoreError engine_dimension_refusal(std::size_t engine_dims, std::size_t n);
  // set_with_text's insert without the log-size checkpoint: the text index
  // lock is held only while it runs. write_lock_ held shared by the caller.
  std::uint32_t insert_with_text(std::string_view id, std::vector<float> vector,
                                 std::string_view text, types::JsonValue metadata, LogSync sync);
  // With a backend, refuses a record that a log record or the records
  // snapshot could not hold, so that it is refused before anything changes
  // rather than written and then lost. Returns the metadata as the log
  // record holds it (JSON text), serialised once for the check and the
  // log; empty without a backend.
  [[nodiscard]] std::string check_storable(std::string_view id, std::size_t dimensions,
                                           const types::JsonValue& metadata,
                                           std::optional<std::string_view> text = std::nullopt) const;

  // ---- flush helpers (flush.cc) ----
  // Commits the text index first (its failure fails the flush before
  // anything is written, keeping the log, which holds the uncommitted
  // texts); then saves the engine into the segments directory (unless
  // skip_segments), then, for a persistent store, writes the header values,
  // the secondary structures and every dirty slot through an incremental
  // checkpoint (a full one while the database has no vector file), which
  // rewrites the main file and empties the log. A failed checkpoint puts the
  // dirty slots back for the next one. An in-memory store only commits its
  // text index and freezes its mutable segment. The background merge that
  // the freeze may call for starts once everything is written (with
  // MergeStart::Now), or not at all.
  void flush_internal(bool skip_segments,
                      hnsw::segment_manager::MergeStart merge_start = hnsw::segment_manager::MergeStart::Now);
  // The records part of flush_internal: the checkpoint into the database
  // files (none for an in-memory store), after which the table reads the
  // rows the vector file holds for a batch's slots.
  void checkpoint_records();
  // Before the engine's segment freezes: the table stops reading vectors
  // from the engine's records (see RecordStore::borrow_rows).
  void settle_borrowed_rows();
  // Tombstoned slots over all slots; 0 for an empty table.
  float tombstone_ratio() const;
  // Freezes and saves the engine; its background merge is left to the caller.
  void flush_engine();
  void flush(hnsw::segment_manager::MergeStart merge_start);
  // Gives an engine the store's segment folder before it numbers any
  // segment, so that its segments are numbered past the files an earlier
  // engine left there (without a storage path: nothing to do).
  void adopt_segments_dir(SegmentManager& engine) const;
  // What a new engine gets before it holds a segment: the segment folder
  // (adopt_segments_dir) and a second reference to the store's backend.
  void attach_new_engine(SegmentManager& engine) const;
  // Commits the text index, when there is one, under its lock held
  // exclusive, and returns that lock still held; the commit's error is
  // thrown. The caller holds write_lock and not the text index lock.
  std::unique_lock<std::shared_mutex> commit_text_index();
  // Queues again, in log order, the text of every insertion and deletion
  // the log holds; the caller holds text_.lock and write_lock_ exclusive.
  void requeue_logged_texts();
  // Runs checkpoint_wal_locked when the log has reached
  // WAL_CHECKPOINT_RECORDS. The caller's write is applied and logged, and
  // `write` (write_lock, held shared by the caller) is let go: the
  // checkpoint takes write_lock exclusive, so that it saves every write
  // whose record it removes from the log. Its failure is not the caller's:
  // the write's record stays in the log, which the next checkpoint empties.
  void checkpoint_if_wal_full(std::shared_lock<base::WriterFirstMutex>& write);
  // The lock that orders the writes of one id (an id shares it with the
  // ids of the same hash).
  std::mutex& id_write_lock(std::string_view id) const;

  // ---- search helpers (search.cc) ----
  void validate_search_query(std::span<const float> query, std::size_t k) const;
  std::vector<SlotHit> brute_force_search(std::span<const float> query, std::size_t k) const;
  // The k nearest records that pass the filter, exactly: the candidates
  // when given (which the caller has cleared of tombstoned slots), else
  // every live record that filter.matches.
  std::vector<SlotHit> brute_force_filtered(std::span<const float> query, std::size_t k,
                                            const MetadataFilter& filter,
                                            const SlotBits* candidates) const;
  std::vector<SearchResult> slots_to_search_results(const std::vector<SlotHit>& hits) const;
  // knn_search_ef and the unfiltered search_with_options over a given view
  // of the engine (null when there is none), so that a batch loads the view
  // once instead of once per query.
  std::vector<SlotHit> knn_search_in(const PublishedSegmentView* view, std::span<const float> query,
                                     std::size_t k, std::size_t ef) const;
  std::vector<SearchResult> search_unfiltered_in(const PublishedSegmentView* view,
                                                 std::span<const float> query, std::size_t k,
                                                 std::optional<std::size_t> ef,
                                                 std::optional<float> max_distance) const;
  void rescore_results(std::span<const float> query, std::size_t k,
                       std::vector<SlotHit>& hits) const;
  // Whether searches fetch more candidates and rescore them exactly (an SQ8
  // store with rescoring on).
  bool rescoring_searches() const;
  // The first n live hits of the view's walk at width, each as
  // make(engine_hit, record), widening past tombstoned hits as
  // first_live_hits does; exhaustive() answers when widening stops paying.
  template <typename Hit, typename Make, typename Exhaustive>
  std::vector<Hit> engine_live_hits(const PublishedSegmentView& view, std::span<const float> query,
                                    std::size_t n, std::size_t width, Make&& make,
                                    Exhaustive&& exhaustive) const;

  // Declared first, so destroyed last: once every other member has freed its
  // memory, the heap hands its free pages back to the system, which would
  // otherwise keep a closed store's tables resident under later blocks.
  struct HeapRelease {
    ~HeapRelease();
  };
  [[no_unique_address]] HeapRelease heap_release_;

  RecordStore records_;

  // The engine and its published view, behind the engine lock.
  EngineHolder engine_holder_;

  // Writer first (base::WriterFirstMutex): filtered searches, which hold it
  // shared back to back, cannot keep an insert out. No path takes it shared
  // twice: read_metadata_index's fn must not search with a filter through
  // the store, which takes it again (the hybrid planner reads the index it
  // is given).
  mutable base::WriterFirstMutex metadata_lock_;
  metadata::MetadataIndex metadata_index_;  // Guarded by metadata_lock_

  // Present exactly on a multi-vector store; never changes.
  const std::optional<muvera::MuveraEncoder> muvera_encoder_;
  // The optional structures that follow the record table, each behind its
  // own lock (store_feature.h).
  MultiVecFeature multivec_;
  SparseFeature sparse_;
  EdgeFeature edges_;
  // The optional full-text index with what is queued in it, and the text
  // configuration the store was created with.
  TextFeature text_;
  // Every feature, in the fixed order in which each event reaches them:
  // multi-vector tokens, sparse vectors, edges, the text index.
  const std::array<StoreFeature*, 4> features_;

  // The backend handle and the path of a persistent store, the open's
  // repairs, the change count and the log and checkpoint calls.
  StoreDurability durability_;

  std::atomic<bool> pending_quantization_;  // SQ8 requested for new segments
  std::atomic<bool> rescore_;               // rescore SQ8 candidates at full precision
  std::atomic<float> oversample_;           // candidates fetched per wanted hit when rescoring
  std::atomic<std::size_t> hnsw_m_;
  std::atomic<std::size_t> hnsw_ef_construction_;
  std::atomic<std::size_t> hnsw_ef_search_;  // default search width
  const types::Metric distance_metric_;
  const std::optional<std::size_t> segment_capacity_;  // absent: 100,000
  const std::optional<std::size_t> max_memory_bytes_;  // the engine's memory limit

  // Taken shared by inserts, batch deletes and edge writes, exclusive by
  // flush, the log-size checkpoint, compaction and rebuilds. Writer first
  // (base::WriterFirstMutex), so that concurrent single inserts cannot keep
  // the log-size checkpoint out: a path that holds it shared never takes it
  // again (update() lets it go before it calls set()).
  mutable base::WriterFirstMutex write_lock_;

  static constexpr std::size_t ID_WRITE_LOCKS = 64;
  mutable std::array<std::mutex, ID_WRITE_LOCKS> id_write_locks_;

  // Builds persistent stores from their files (src/vector/store/persistence):
  // it fills the record table, the metadata index, the engine and the
  // features, reads the settings, and gives durability_ the handle, the
  // path, the repairs and the files' completeness through its interface.
  friend class persistence::StoreBuilder;
};

}  // namespace ruvonex::vector::store
