/*
 * Drives a vector store through its public calls and checks single and batch inserts, deletes,
 * searches, compaction, merging, and reads that run beside a writer. Tests usually start with a
 * fresh store, and many derive ids and metadata from a record's number, so an expected answer can
 * be recomputed from the input data without asking the store. Refused calls are compared by their
 * error text. Persistent stores run on a test backend that lists its calls and can be told to
 * fail, which shows the order of logging, changing memory and checkpointing. Slot numbers returned
 * by inserts are checked too, because replacing, compacting and batch ordering all show in them.
 */
#include "src/vector/store/vector_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/hnsw/data_testing.h"
#include "src/vector/store/backend_testing.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::store::vector_store_test {
namespace {

using types::JsonValue;
using types::Metric;
using Object = JsonValue::Object;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The prefix must stay two characters long: the filtered search test cuts it off with substr(2) to
// get the number back from a hit.
std::string id_of(std::size_t i) { return "id" + std::to_string(i); }

// Metadata with a keyword, a numeric and a boolean field.
JsonValue meta_of(std::size_t i) {
  // For example, 6 gives group "a", n 6 and even true, while 7 gives group "b", n 7 and even
  // false. The result depends on the number alone, so tests call this again to work out what a
  // hit's metadata must be.
  return JsonValue(Object{{"group", i % 3 == 0 ? "a" : "b"},
                          {"n", static_cast<std::int64_t>(i)},
                          {"even", i % 2 == 0}});
}

// `first` shifts the ids and metadata but not the index into `vectors`. Called with the rows from
// 40 on and first = 40, it pairs data[40] with "id40", so a slice keeps the numbering of the whole
// data set.
std::vector<BatchItem> items_of(const std::vector<std::vector<float>>& vectors,
                                std::size_t first = 0) {
  std::vector<BatchItem> items;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    items.push_back({id_of(first + i), vectors[i], meta_of(first + i)});
  }
  return items;
}

// The order of the results is kept, so comparing the list with an expected one checks the ranking
// as well as the membership.
std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

using testing::error_of;

// ---- single insert ------------------------------------------------------------

TEST(VectorStoreSet, FirstInsertFixesTheDimensionAndCreatesTheEngine) {
  VectorStore store({});
  EXPECT_FALSE(store.has_engine());
  // The insert returns the slot it filled, and an empty store hands out slot 0 first.
  EXPECT_EQ(store.set("a", {1, 2, 3, 4}, JsonValue(Object{{"k", 1}})), 0u);
  EXPECT_EQ(store.dimensions(), 4u);
  EXPECT_TRUE(store.has_engine());
  ASSERT_NE(store.published_view(), nullptr);
  EXPECT_EQ(store.published_view()->len(), 1u);

  // The four components of "a" fixed the length, so three are refused. The two checks that follow
  // make sure the refusal left neither a record nor an id behind.
  EXPECT_EQ(error_of([&] { store.set("b", {1, 2, 3}, JsonValue()); }),
            "Vector dimension mismatch: store expects 4, got 3");
  EXPECT_EQ(store.len(), 1u);
  EXPECT_FALSE(store.contains("b"));
}

TEST(VectorStoreSet, RefusesVectorsTheEngineWouldRefuseBeforeStoringAnything) {
  for (float bad : {NaN, INF, -INF}) {
    // A new store for each bad value, because the first half of the test needs one whose dimension
    // is still open.
    VectorStore store({});
    EXPECT_EQ(error_of([&] { store.set("a", {1, bad, 3}, JsonValue()); }),
              "Engine insert failed: Vector contains invalid values (NaN or Infinity)");
    EXPECT_EQ(store.len(), 0u);
    EXPECT_EQ(store.dimensions(), 0u) << "a refused first insert fixes no dimension";
    // Slots of dead records count here as well, so zero shows that no slot was filled and then
    // given up.
    EXPECT_EQ(store.records().slot_count(), 0u);

    // The good insert after the refused one shows the store is still usable. The bad replacement
    // must then be turned down before the old record is retired, or "a" would be lost.
    store.set("a", {1, 2, 3}, JsonValue());
    EXPECT_EQ(error_of([&] { store.set("a", {bad, 2, 3}, JsonValue()); }),
              "Engine insert failed: Vector contains invalid values (NaN or Infinity)");
    ASSERT_TRUE(store.get("a"));
    EXPECT_EQ(store.get("a")->first, (std::vector<float>{1, 2, 3})) << "the old record stays live";
  }
}

TEST(VectorStoreSet, ReplacingAnIdMovesItToANewSlot) {
  VectorStore store({});
  store.set("a", {1, 0}, JsonValue(Object{{"color", "red"}}));
  store.set("b", {0, 1}, JsonValue(Object{{"color", "red"}}));
  // Slots 0 and 1 are taken, so the new version of "a" goes to slot 2 and slot 0 becomes dead. The
  // record count stays at two.
  EXPECT_EQ(store.set("a", {5, 5}, JsonValue(Object{{"color", "blue"}})), 2u);
  EXPECT_EQ(store.len(), 2u);
  EXPECT_FALSE(store.records().is_live(0));
  EXPECT_EQ(store.get("a")->first, (std::vector<float>{5, 5}));
  // Both colours are counted because a replacement has to take the old metadata out of the
  // filter's reach as well as bring the new in; a leftover entry would make red 2.
  EXPECT_EQ(store.count_by_filter(MetadataFilter::Eq{"color", "red"}), 1u);
  EXPECT_EQ(store.count_by_filter(MetadataFilter::Eq{"color", "blue"}), 1u);
  // Ids come in slot order: "b" sits in slot 1 and the replaced "a" now in slot 2.
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"b", "a"}));

  // The query equals the old vector of "a", so the dead slot would rank first at distance 0 if a
  // search could still reach it. Asking for three hits leaves room for it to show.
  const std::vector<float> q{1, 0};
  const auto hits = store.search_with_options(q, 3, nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"b", "a"})) << "the old slot is never a hit";
}

TEST(VectorStoreSet, PersistentStoreLogsEachInsertAndSyncs) {
  PersistentStore p;
  p.store->set("a", {1, 2}, JsonValue(Object{{"k", 1}}));
  EXPECT_EQ(p.backend->calls, (std::vector<std::string>{"insert a 2 {\"k\":1}", "sync"}));

  // Switched on after the first insert, so that one is logged normally and just the insert of "b"
  // meets the failure.
  p.backend->fail_log = true;
  EXPECT_EQ(error_of([&] { p.store->set("b", {1, 2}, JsonValue()); }), "disk full");
  EXPECT_FALSE(p.store->contains("b")) << "a refused log write stores nothing";
}

// Each write of one record, as the tests below run it on a store holding
// "a" = ({1, 0}, {"k": "old"}); each leaves its id with {"k": "new"}.
struct RecordWrite {
  // Shown by SCOPED_TRACE, so a failed check tells which write it belongs to.
  const char* name;
  // The record the write ends up in: "x" is new to the store, "a" replaces or updates the one
  // already there.
  const char* id;
  // Takes the store as an argument because the tests run the same write on a separate store per
  // case.
  std::function<void(VectorStore&)> write;
  bool sparse;  // the id has a sparse vector afterwards
};

// The lambdas capture by copy. `fresh` and `sv` are locals of this function, and the returned
// writes run after it has ended, so references to them would dangle.
std::vector<RecordWrite> record_writes() {
  const JsonValue fresh(Object{{"k", "new"}});
  const sparse::SparseVector sv = sparse::SparseVector::from_pairs({{3, 1.0f}});
  return {
      {"set", "x", [=](VectorStore& s) { s.set("x", {0, 1}, fresh); }, false},
      {"set replacing", "a", [=](VectorStore& s) { s.set("a", {0, 1}, fresh); }, false},
      {"update metadata", "a", [=](VectorStore& s) { s.update("a", std::nullopt, fresh); }, false},
      {"update vector and metadata", "a",
       [=](VectorStore& s) { s.update("a", std::vector<float>{0, 1}, fresh); }, false},
      {"set_sparse", "x", [=](VectorStore& s) { s.set_sparse("x", sv, fresh); }, true},
      {"set_sparse on a record", "a", [=](VectorStore& s) { s.set_sparse("a", sv, fresh); }, true},
      {"set_hybrid_sparse", "x", [=](VectorStore& s) { s.set_hybrid_sparse("x", {0, 1}, sv, fresh); },
       true},
  };
}

// A write whose log record fails leaves the store as it was: applied
// first, the record would reach the files at the next flush.
TEST(VectorStoreSet, AWriteWhoseLogRecordFailsChangesNothing) {
  for (const RecordWrite& w : record_writes()) {
    SCOPED_TRACE(w.name);
    PersistentStore p;
    p.store->set("a", {1, 0}, JsonValue(Object{{"k", "old"}}));
    // The failure starts after "a" is stored, so the record the write could damage is in place and
    // its own insert succeeds.
    p.backend->fail_log = true;
    EXPECT_EQ(error_of([&] { w.write(*p.store); }), "disk full");
    // Vector and metadata are compared together, because some of the writes change one of them and
    // some both.
    EXPECT_EQ(p.store->get("a"), std::make_pair(std::vector<float>{1, 0}, JsonValue(Object{{"k", "old"}})));
    EXPECT_FALSE(p.store->contains("x"));
    EXPECT_EQ(p.store->len(), 1u);
    EXPECT_EQ(p.store->count_by_filter(MetadataFilter::Eq{"k", "new"}), 0u);
    // The writes without a sparse vector may leave the store with no sparse index, so the search
    // is made just when there is one. Its query uses index 3, the one the sparse writes use, and
    // would therefore find a vector that had slipped in.
    if (p.store->has_sparse()) {
      EXPECT_EQ(p.store->sparse_search(sparse::SparseVector::from_pairs({{3, 1.0f}}), 5, nullptr).size(), 0u);
    }
  }
}

// The write that brings the log to the checkpoint's size checkpoints once
// its change is made: run before, the checkpoint would save the old state
// and empty the log of the new.
TEST(VectorStoreSet, TheWriteThatFillsTheLogCheckpointsAfterItsChange) {
  for (const RecordWrite& w : record_writes()) {
    SCOPED_TRACE(w.name);
    PersistentStore p;
    p.store->set("a", {1, 0}, JsonValue(Object{{"k", "old"}}));
    // One record short of the limit, so the log record of the write under test is the one that
    // reaches it.
    p.backend->logged = WAL_CHECKPOINT_RECORDS - 1;
    std::optional<std::string> saved_metadata;
    bool saved_sparse = false;
    // The callback looks at what the checkpoint is given to save. Reading the store after the
    // write could not tell a checkpoint made before the change from one made after it.
    p.backend->on_checkpoint = [&](const ruvo::RecordSource& records,
                                   const ruvo::file::CheckpointOptions* options) {
      // Metadata and sparse vectors are handed over by slot, so the id is first turned into its
      // slot.
      std::optional<std::uint32_t> slot;
      records.for_each_id([&](std::string_view id, std::uint32_t s) {
        if (id == w.id) slot = s;
      });
      // If the checkpoint does not hold the id, `saved_metadata` stays empty and the comparison
      // below fails, which is the wanted outcome for a checkpoint that ran too early.
      if (!slot) return;
      records.for_each_metadata([&](std::uint32_t s, const JsonValue& metadata) {
        if (s == *slot) saved_metadata = metadata.dump();
      });
      // Both the options and the sparse bytes inside them can be absent. In that case
      // `saved_sparse` stays false, as the writes without a sparse vector expect.
      if (options && options->sparse_index_bytes) {
        saved_sparse = sparse::index::SparseIndex::from_bytes(*options->sparse_index_bytes).get(*slot) != nullptr;
      }
    };
    w.write(*p.store);
    EXPECT_EQ(p.backend->checkpoints, 1);
    // A checkpoint made before the change would have saved {"k":"old"} for "a", or nothing for
    // "x".
    EXPECT_EQ(saved_metadata, std::optional<std::string>("{\"k\":\"new\"}"));
    EXPECT_EQ(saved_sparse, w.sparse);
  }
}

// A failed log-size checkpoint is not the failure of the write behind it,
// whose record the log holds: the write returns, and a later write tries
// the checkpoint again.
TEST(VectorStoreSet, AFailedLogSizeCheckpointDoesNotFailTheWrite) {
  for (const RecordWrite& w : record_writes()) {
    SCOPED_TRACE(w.name);
    PersistentStore p;
    p.store->set("a", {1, 0}, JsonValue(Object{{"k", "old"}}));
    p.backend->logged = WAL_CHECKPOINT_RECORDS - 1;
    p.backend->fail_checkpoint = true;
    w.write(*p.store);
    // Reached just because the write did not throw; the new metadata shows that its change was
    // kept as well.
    EXPECT_EQ(p.store->get(w.id)->second, JsonValue(Object{{"k", "new"}}));
    // The backend counts attempts, so the failed checkpoint is already number one.
    EXPECT_EQ(p.backend->checkpoints, 1);
    p.backend->fail_checkpoint = false;
    // The failed attempt did not empty the log, so it is still at its limit and the next write,
    // whatever it stores, tries again. This time it succeeds and the log count drops to 0.
    p.store->set("y", {1, 1}, JsonValue());
    EXPECT_EQ(p.backend->checkpoints, 2);
    EXPECT_EQ(p.backend->logged, 0u);
  }
}

TEST(VectorStoreSet, MemoryLimitFreezesTheMutableSegment) {
  VectorStoreOptions options;
  // One byte is less than a single record needs, so each insert goes over the limit and freezes
  // the segment it has just written. Three inserts give three frozen segments of one record and an
  // empty mutable one.
  options.max_memory_bytes = 1;
  VectorStore store(options);
  for (int i = 0; i < 3; ++i) store.set(id_of(i), {float(i), 1}, JsonValue());
  const auto view = store.published_view();
  EXPECT_EQ(view->mutable_len(), 0u);
  EXPECT_EQ(view->frozen_count(), 3u);
  // Equal to the vector of "id2", so the search has to look into the frozen segments to return it.
  const std::vector<float> q{2, 1};
  EXPECT_EQ(store.search_with_options(q, 1, nullptr, std::nullopt, std::nullopt)[0].id, "id2");
}

// ---- reads --------------------------------------------------------------------

TEST(VectorStoreReads, GetContainsAndGetBatch) {
  VectorStore store({});
  store.set("a", {1, 2}, JsonValue(Object{{"k", "v"}}));
  store.set("b", {3, 4}, JsonValue::empty_object());
  const std::vector<std::string> ids{"a", "missing", "b"};
  const auto got = store.get_batch(ids);
  // The answers line up with the requested ids: a missing one leaves an empty entry in its place
  // and is not skipped, so callers can match them by position.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->second, JsonValue(Object{{"k", "v"}}));
  EXPECT_FALSE(got[1]);
  EXPECT_EQ(got[2]->first, (std::vector<float>{3, 4}));
  EXPECT_TRUE(store.contains("a"));
  EXPECT_FALSE(store.contains("missing"));
}

// ---- batch insert -------------------------------------------------------------

TEST(VectorStoreSetBatch, FirstBatchBuildsTheEngineAndLaterBatchesAddSegments) {
  VectorStore store({});
  // An empty batch is accepted and fills no slots. The dimension is still open afterwards, as the
  // next batch fixes it at 8.
  EXPECT_TRUE(store.set_batch({}).empty());
  const auto data = hnsw::testing::clustered(60, 8, 1);
  auto first = store.set_batch(items_of({data.begin(), data.begin() + 40}));
  EXPECT_EQ(first.size(), 40u);
  for (std::uint64_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], i);
  EXPECT_EQ(store.dimensions(), 8u);
  EXPECT_EQ(store.published_view()->len(), 40u);

  // Two replaced ids come first, then the new ones, each in batch order.
  std::vector<BatchItem> mixed = items_of({data.begin() + 40, data.end()}, 40);
  // The batch now runs id40, id41, id42, id5, id43 to id59, id2, which is 22 items of which two
  // replace stored ids.
  mixed.insert(mixed.begin() + 3, {id_of(5), data[40], meta_of(5)});
  mixed.push_back({id_of(2), data[41], meta_of(2)});
  const auto slots = store.set_batch(std::move(mixed));
  ASSERT_EQ(slots.size(), 22u);
  // The returned slots follow the order of storing, not that of the batch. The id5 item was fourth
  // in the batch but takes slot 40, so callers must not match slots to items by position when a
  // batch replaces ids.
  EXPECT_EQ(slots[0], 40u);  // id5
  EXPECT_EQ(slots[1], 41u);  // id2
  EXPECT_EQ(slots[2], 42u);  // id40, the first new id
  // Forty records and twenty new ids. The two replacements use up slots but add nothing to the
  // count.
  EXPECT_EQ(store.len(), 60u);
  // The later batch went in as one frozen segment, not record by record.
  EXPECT_EQ(store.published_view()->frozen_count(), 1u);
  EXPECT_EQ(store.get(id_of(5))->first, data[40]);
}

TEST(VectorStoreSetBatch, ANewIdRepeatedInABatchIsStoredTwice) {
  VectorStore store({});
  // Neither item finds "x" in the store when the batch starts, so both are treated as new and take
  // slots 0 and 1. The later one then holds the id.
  const auto slots = store.set_batch({{"x", {1, 1}, JsonValue()}, {"x", {2, 2}, JsonValue()}});
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.get("x")->first, (std::vector<float>{2, 2}));
  // The first engine holds the live records only: the replaced one is not
  // in it.
  EXPECT_EQ(store.published_view()->len(), 1u);
  // The query equals the replaced vector and five hits are allowed, so a leftover of the first "x"
  // would show as a second hit.
  const auto hits =
      store.search_with_options(std::vector<float>{1, 1}, 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "x");
}

// The k nearest of `query` in two stores: the same ids at the same distances.
void expect_same_hits(const VectorStore& a, const VectorStore& b, const std::vector<float>& query, std::size_t k) {
  const auto from_a = a.search_with_options(query, k, nullptr, std::nullopt, std::nullopt);
  const auto from_b = b.search_with_options(query, k, nullptr, std::nullopt, std::nullopt);
  // A fatal check, as the loop indexes both lists by the length of the first.
  ASSERT_EQ(from_a.size(), from_b.size());
  for (std::size_t i = 0; i < from_a.size(); ++i) {
    EXPECT_EQ(from_a[i].id, from_b[i].id);
    // Compared exactly, without a tolerance: both stores hold the same floats, so even a small
    // difference would mean they were built or searched differently.
    EXPECT_EQ(from_a[i].distance, from_b[i].distance);
  }
}

TEST(VectorStoreSetBatch, BorrowedVectorsGiveTheSameStoreAsOwnedOnes) {
  // One matrix the caller keeps: a first batch, then one that replaces ids
  // (one of them twice) and adds others.
  const auto data = hnsw::testing::clustered(80, 8, 3);
  std::vector<float> matrix;
  for (const auto& v : data) matrix.insert(matrix.end(), v.begin(), v.end());
  // Row i starts at float i * 8, so row 50 is floats 400 to 407. The spans point into `matrix`,
  // which is filled before the first one is taken and must not grow afterwards, or they would
  // dangle.
  const auto row = [&](std::size_t i) { return std::span<const float>(matrix).subspan(i * 8, 8); };
  // Pairs of id number and data row. The second batch gives id1 row 50 and then row 52, so row 52
  // has to win; id50 and id60 are new.
  const std::vector<std::pair<std::size_t, std::size_t>> first = {{0, 0}, {1, 1}, {2, 2}}, later = {
      {1, 50}, {50, 51}, {1, 52}, {60, 60}};
  VectorStore owned({}), borrowed({});
  for (const auto& batch : {first, later}) {
    std::vector<BatchItem> items;
    std::vector<BorrowedBatchItem> views;
    for (const auto& [id, at] : batch) {
      items.push_back({id_of(id), data[at], meta_of(id)});
      views.push_back({id_of(id), row(at), meta_of(id)});
    }
    // The returned slots are compared as well, so both ways of inserting must also order replaced
    // and new ids alike.
    EXPECT_EQ(borrowed.set_batch_borrowed(std::move(views)), owned.set_batch(std::move(items)));
  }
  std::vector<BorrowedBatchItem> bulk;
  // A longer run of new ids, 3 to 39, whose rows follow each other in the matrix without a gap.
  for (std::size_t i = 3; i < 40; ++i) bulk.push_back({id_of(i), row(i), meta_of(i)});
  std::vector<BatchItem> bulk_owned;
  for (std::size_t i = 3; i < 40; ++i) bulk_owned.push_back({id_of(i), data[i], meta_of(i)});
  EXPECT_EQ(borrowed.set_batch_borrowed(std::move(bulk)), owned.set_batch(std::move(bulk_owned)));
  EXPECT_EQ(borrowed.ids(), owned.ids());
  for (const std::string& id : owned.ids()) EXPECT_EQ(borrowed.get(id), owned.get(id)) << id;
  EXPECT_EQ(borrowed.get(id_of(1))->first, data[52]);
  // The queries are rows 40, 47, 54, 61, 68 and 75, none of which is stored by now, so the ranking
  // is tested on more than finding a vector equal to the query.
  for (std::size_t q = 40; q < 80; q += 7) expect_same_hits(owned, borrowed, data[q], 10);
}

// The build reads a batch's borrowed rows in place when they lie at one
// stride, and through a list of them otherwise: rows spaced wider than a
// vector, rows in reverse order and rows with one out of step must all give
// the store that owned copies give.
TEST(VectorStoreSetBatch, BorrowedRowsAtAnySpacingGiveTheSameStore) {
  const auto data = hnsw::testing::clustered(90, 8, 5);
  std::vector<float> matrix;
  for (const auto& v : data) matrix.insert(matrix.end(), v.begin(), v.end());
  std::vector<std::size_t> wide, reversed, out_of_step;
  for (std::size_t i = 0; i < 30; ++i) {
    // `wide` uses rows 0, 3, 6 up to 87, so one starts 24 floats after the last though a vector
    // has 8. `reversed` runs from 89 down to 60. `out_of_step` uses every second row, except that
    // position 17 takes row 88 where 34 would be due.
    wide.push_back(3 * i);
    reversed.push_back(89 - i);
    out_of_step.push_back(i == 17 ? 88 : 2 * i);
  }
  for (const auto& rows : {wide, reversed, out_of_step}) {
    VectorStore owned({}), borrowed({});
    std::vector<BatchItem> items;
    std::vector<BorrowedBatchItem> views;
    // Ids and metadata follow the position k and not the row number, so the three layouts differ
    // in their vectors alone.
    for (std::size_t k = 0; k < rows.size(); ++k) {
      items.push_back({id_of(k), data[rows[k]], meta_of(k)});
      views.push_back({id_of(k), std::span<const float>(matrix).subspan(rows[k] * 8, 8), meta_of(k)});
    }
    EXPECT_EQ(borrowed.set_batch_borrowed(std::move(views)), owned.set_batch(std::move(items)));
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(borrowed.get(id_of(k)), owned.get(id_of(k))) << k;
    for (std::size_t q = 0; q < 90; q += 11) expect_same_hits(owned, borrowed, data[q], 5);
  }
}

// A borrowed item's metadata is stored as given, whatever its kind, also
// when the item list is copied before the insert.
TEST(VectorStoreSetBatch, BorrowedItemsKeepEveryKindOfMetadata) {
  const std::vector<JsonValue> kinds = {JsonValue::empty_object(), JsonValue(), meta_of(4),
                                        JsonValue(Object{{"nested", JsonValue(Object{})}})};
  // The vectors are all alike because the test looks at metadata alone.
  const std::vector<float> matrix(kinds.size() * 2, 0.5f);
  std::vector<BorrowedBatchItem> items;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    items.push_back({id_of(i), std::span<const float>(matrix).subspan(i * 2, 2), kinds[i]});
  }
  // Given without metadata, and expected to come back as a plain JsonValue().
  BorrowedBatchItem defaulted{id_of(kinds.size()), std::span<const float>(matrix).subspan(0, 2), {}};
  items.push_back(defaulted);
  std::vector<BorrowedBatchItem> copied = items;
  // Copying item 2 over the first brings its id along too, so the id is put back; otherwise "id2"
  // would be in the batch twice and "id0" not at all. From here on "id0" carries meta_of(4), not
  // the empty object.
  copied.front() = items[2];
  copied.front().id = id_of(0);
  VectorStore store({});
  store.set_batch_borrowed(copied);
  // A missing record answers with the string "missing". Without that it could be mistaken for a
  // record whose metadata is JsonValue(), which is one of the kinds tested.
  const auto metadata_of = [&](std::size_t i) -> JsonValue {
    const auto record = store.get(id_of(i));
    return record ? record->second : JsonValue("missing");
  };
  EXPECT_EQ(metadata_of(0), meta_of(4));
  for (std::size_t i = 1; i < kinds.size(); ++i) EXPECT_EQ(metadata_of(i), kinds[i]) << i;
  EXPECT_EQ(metadata_of(kinds.size()), JsonValue());
}

TEST(VectorStoreSetBatch, ARefusedBatchChangesNothing) {
  struct Case {
    const char* name;
    bool with_engine;  // whether the store holds records before the batch
    std::vector<BatchItem> batch;
    // The whole expected text. It differs with the item at fault and with whether an engine
    // exists, so the cases also pin down which check speaks first.
    const char* message;
  };
  // Several cases put a valid "n1" ahead of the faulty item. The later check that "n1" is absent
  // then shows that the batch is examined as a whole before its first record is stored.
  const Case cases[] = {
      {"first new vector of another length, no engine", false,
       {{"n1", {1, 2, 3, 4}, JsonValue()}},
       "Vector dimension mismatch: store expects 3, got 4"},
      {"later new vector short, no engine", false,
       {{"n1", {1, 2, 3}, JsonValue()}, {"n2", {1, 2}, JsonValue()}},
       "Vector dimension mismatch: expected 3, got 2"},
      {"new vector NaN, no engine", false,
       {{"n1", {1, 2, 3}, JsonValue()}, {"n2", {1, NaN, 3}, JsonValue()}},
       "Engine parallel build failed: Vector contains invalid values (NaN or Infinity)"},
      {"first new vector of another length, engine present", true,
       {{"n1", {1, 2, 3, 4}, JsonValue()}},
       "Vector dimension mismatch"},
      {"second new vector short, engine present", true,
       {{"n1", {1, 2, 3}, JsonValue()}, {"n2", {1, 2}, JsonValue()}},
       "Vector dimension mismatch"},
      {"new vector infinite, engine present", true,
       {{"n1", {1, 2, 3}, JsonValue()}, {"n2", {INF, 2, 3}, JsonValue()}},
       "Vector contains invalid values (NaN or Infinity)"},
      {"update of another length", true,
       {{"n1", {1, 2, 3}, JsonValue()}, {"old", {1, 2}, JsonValue()}},
       "Vector dimension mismatch: expected 3, got 2"},
      {"update NaN", true,
       {{"old", {NaN, 2, 3}, JsonValue()}},
       "Engine insert failed: Vector contains invalid values (NaN or Infinity)"},
  };
  // Each case also as a batch over vectors the caller keeps.
  for (const bool borrowed : {false, true}) for (const Case& c : cases) {
    VectorStoreOptions options;
    // Fixed beforehand, so the cases without an engine also have a length to be measured against.
    options.dimensions = 3;
    VectorStore store(options);
    if (c.with_engine) store.set("old", {9, 9, 9}, JsonValue(Object{{"k", 1}}));
    // Dead slots count too, so an unchanged number rules out records that were stored and then
    // removed again.
    const std::uint32_t slots_before = store.records().slot_count();
    // A store without an engine has no published view to ask, so its engine length is taken as 0.
    const std::size_t engine_before = store.has_engine() ? store.published_view()->len() : 0;
    std::vector<BorrowedBatchItem> views;
    // The views point into the vectors of `cases`, which outlive the call.
    for (const BatchItem& item : c.batch) views.push_back({item.id, item.vector, item.metadata});
    EXPECT_EQ(error_of([&] { borrowed ? store.set_batch_borrowed(views) : store.set_batch(c.batch); }),
              c.message)
        << c.name << (borrowed ? ", borrowed" : "");
    EXPECT_EQ(store.records().slot_count(), slots_before) << c.name;
    EXPECT_EQ(store.has_engine() ? store.published_view()->len() : 0, engine_before) << c.name;
    EXPECT_FALSE(store.contains("n1")) << c.name;
    if (c.with_engine) {
      EXPECT_EQ(store.get("old")->first, (std::vector<float>{9, 9, 9})) << c.name;
    }
  }
}

TEST(VectorStoreSetBatch, WritesNoLogRecordButSetsQuantizationOnTheFirstBuild) {
  VectorStoreOptions options;
  options.quantization = true;
  PersistentStore p(options);
  p.store->set_batch({{"a", {1, 2}, JsonValue()}, {"b", {3, 4}, JsonValue()}});
  // Unlike a single insert, the batch leaves no insert record and no sync in the call list; the
  // quantization setting of the first build is the one entry.
  EXPECT_EQ(p.backend->calls, (std::vector<std::string>{"config quantization=1"}));
}

// ---- batch delete -------------------------------------------------------------

TEST(VectorStoreDelete, DeletesCountsAndLogsOnce) {
  PersistentStore p;
  auto& store = *p.store;
  store.set_batch({{"a", {1, 0}, JsonValue(Object{{"c", "x"}})},
                   {"b", {0, 1}, JsonValue(Object{{"c", "x"}})},
                   {"c", {1, 1}, JsonValue(Object{{"c", "y"}})}});
  // Whatever the setup called is dropped, so the comparisons below see the deletes alone.
  p.backend->calls.clear();

  const std::vector<std::string> none{"missing"};
  EXPECT_EQ(store.delete_batch(none), 0u);
  EXPECT_TRUE(p.backend->calls.empty()) << "nothing deleted: no log record and no sync";

  // The second "a" is already gone when its turn comes and counts like a missing id: two records
  // deleted, two log records, and one sync for the whole batch.
  const std::vector<std::string> ids{"a", "missing", "a", "b"};
  EXPECT_EQ(store.delete_batch(ids), 2u);
  EXPECT_EQ(p.backend->calls, (std::vector<std::string>{"delete a", "delete b", "sync"}));
  EXPECT_EQ(store.len(), 1u);
  // The filter count must drop as well, so a delete has to reach the metadata and not just the id
  // lookup.
  EXPECT_EQ(store.count_by_filter(MetadataFilter::Eq{"c", "x"}), 0u);
  EXPECT_FALSE(store.get("a"));
  const std::vector<float> q{1, 0};
  EXPECT_EQ(ids_of(store.search_with_options(q, 3, nullptr, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"c"}));
}

TEST(VectorStoreDelete, ALogFailureIsReportedAfterTheRecordsAreDeleted) {
  PersistentStore p;
  p.store->set_batch({{"a", {1, 0}, JsonValue()}});
  p.backend->fail_log = true;
  const std::vector<std::string> ids{"a"};
  // The order is the reverse of single inserts, which log first and store nothing on failure. A
  // caller that gets this error must not conclude that the records are still there.
  EXPECT_EQ(error_of([&] { p.store->delete_batch(ids); }), "disk full");
  EXPECT_FALSE(p.store->contains("a"));
}

// ---- search -------------------------------------------------------------------

TEST(VectorStoreSearch, ValidatesTheQueryInOrder) {
  VectorStoreOptions cosine;
  cosine.metric = Metric::Cosine;
  VectorStore store(cosine);
  store.set("a", {1, 0, 0}, JsonValue());
  struct Case {
    std::vector<float> query;
    std::size_t k;
    const char* message;
  };
  // The first query breaks two rules, k = 0 and a length of 2 instead of 3, and must report k. The
  // zero vector is refused by this metric because it has no direction to compare.
  const Case cases[] = {
      {{1, 2}, 0, "Invalid search parameters: k=0. Requirement: k > 0"},
      {{1, 2}, 1, "Query dimension mismatch: expected 3, got 2"},
      {{1, NaN, 0}, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {{1, -INF, 0}, 1, "Query vector contains invalid values (NaN or Infinity)"},
      {{0, 0, 0}, 1, "Cannot search cosine index with zero vector query"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] {
                store.search_with_options(c.query, c.k, nullptr, std::nullopt, std::nullopt);
              }),
              c.message);
    // The filter matches nothing, as the record has no such field. The same messages are still
    // expected, so the query is checked even when a filter leaves nothing to search.
    const MetadataFilter filter = MetadataFilter::Eq{"k", 1};
    EXPECT_EQ(error_of([&] {
                store.search_with_options(c.query, c.k, &filter, std::nullopt, std::nullopt);
              }),
              c.message);
  }
  // With the default metric a zero query is an ordinary point, so the refusal above belongs to
  // cosine alone.
  VectorStore l2({});
  l2.set("a", {1, 0, 0}, JsonValue());
  const std::vector<float> zero{0, 0, 0};
  EXPECT_EQ(l2.search_with_options(zero, 1, nullptr, std::nullopt, std::nullopt).size(), 1u);
}

TEST(VectorStoreSearch, EmptyStoresAndDistanceLimits) {
  VectorStore unfixed({});
  const std::vector<float> q2{1, 0};
  // No insert and no option has fixed a length, so the store expects 0 components and refuses the
  // query. With a dimension set, as below, an empty store returns an empty list.
  EXPECT_EQ(error_of([&] { unfixed.search_with_options(q2, 1, nullptr, std::nullopt, std::nullopt); }),
            "Query dimension mismatch: expected 0, got 2");
  VectorStoreOptions options;
  options.dimensions = 2;
  VectorStore empty(options);
  EXPECT_TRUE(empty.search_with_options(q2, 3, nullptr, std::nullopt, std::nullopt).empty());

  VectorStore store({});
  store.set_batch({{"a", {1, 0}, JsonValue()}, {"b", {4, 0}, JsonValue()}, {"c", {9, 0}, JsonValue()}});
  // From the origin the distances are 1, 4 and 9, so a limit of 4 drops just "c".
  const std::vector<float> q{0, 0};
  const auto hits = store.search_with_options(q, 3, nullptr, std::nullopt, 4.0f);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"a", "b"})) << "a limit equal to a distance keeps it";
  // The vector {4, 0} is at distance 4 and not 16, so distances and limits are in plain units, not
  // squared ones.
  EXPECT_FLOAT_EQ(hits[1].distance, 4.0f);
  EXPECT_EQ(hits[0].metadata, JsonValue()) << "stored metadata comes back unchanged";
}

TEST(VectorStoreSearch, CosineZeroVectorSortsLastAndNeverPassesALimit) {
  VectorStoreOptions options;
  options.metric = Metric::Cosine;
  VectorStore store(options);
  store.set("zero", {0, 0}, JsonValue());
  store.set("x", {1, 0}, JsonValue());
  store.set("y", {0, 1}, JsonValue());
  const std::vector<float> q{1, 0.1f};
  const auto all = store.search_with_options(q, 3, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "x");
  EXPECT_EQ(all[2].id, "zero");
  // The angle to a zero vector is undefined, so its distance is NaN. NaN compares false with
  // everything, so the ranking has to place it last explicitly.
  EXPECT_TRUE(std::isnan(all[2].distance));
  // Cosine distances reach 2 at most, so a limit of 10 excludes neither "x" nor "y"; the zero
  // vector drops out because NaN is not within any limit.
  EXPECT_EQ(store.search_with_options(q, 3, nullptr, std::nullopt, 10.0f).size(), 2u);
}

TEST(VectorStoreSearch, Sq8StoresRescoreOversampledCandidatesExactly) {
  const auto data = hnsw::testing::clustered(400, 16, 7);
  VectorStoreOptions options;
  options.quantization = true;
  VectorStore store(options);
  store.set_batch(items_of(data));
  const std::vector<float>& q = data[17];
  const auto hits = store.knn_search_with_ef(q, 10, std::nullopt);
  ASSERT_EQ(hits.size(), 10u);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // A hit carries a slot number. It can index `data` because one batch of new ids in an empty
    // store fills the slots in order from 0.
    const auto& v = data[hits[i].first];
    float sum = 0;
    for (std::size_t j = 0; j < v.size(); ++j) sum += (v[j] - q[j]) * (v[j] - q[j]);
    // The distance is worked out again from the original floats. The tolerance covers float
    // rounding; a distance taken from the quantized codes is expected to miss it.
    EXPECT_NEAR(hits[i].second, std::sqrt(sum), 1e-4) << "full-precision distance";
    // Rescoring can change the order of the candidates, so they must be sorted again by the exact
    // distance.
    if (i > 0) {
      EXPECT_LE(hits[i - 1].second, hits[i].second);
    }
  }
  // The query is row 17 itself, at distance 0.
  EXPECT_EQ(hits[0].first, 17u);
}

// A store with 0.5 % .. 50 % selectivities on three fields, and exact
// answers from the stored vectors.
class StoreFilteredSearch : public ::testing::Test {
 protected:
  // 600 records go in, then the 86 whose number divides by 7 are deleted (0, 7, up to 595), which
  // leaves 514. The tests repeat the i % 7 rule to know which records are live, so a change here
  // has to be made there too.
  void SetUp() override {
    data_ = hnsw::testing::clustered(600, 12, 3);
    store_.set_batch(items_of(data_));
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < data_.size(); i += 7) gone.push_back(id_of(i));
    store_.delete_batch(gone);
  }

  // Measures each live matching record, sorts by distance and cuts at k, giving the true answer to
  // compare a search with. Squared sums are enough because they sort in the same order as the
  // distances. Equal sums are ordered by id.
  std::vector<std::string> exact(std::span<const float> q, std::size_t k,
                                 const MetadataFilter& filter) const {
    std::vector<std::pair<float, std::string>> all;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (i % 7 == 0 || !filter.matches(meta_of(i))) continue;
      float sum = 0;
      for (std::size_t j = 0; j < q.size(); ++j) sum += (data_[i][j] - q[j]) * (data_[i][j] - q[j]);
      all.emplace_back(sum, id_of(i));
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> out;
    // Fewer than k records may match, and then all of them are returned.
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
    return out;
  }

  // Row i belongs to the id with number i, the link that lets a hit be checked against its source
  // vector.
  std::vector<std::vector<float>> data_;
  VectorStore store_{VectorStoreOptions{}};
};

TEST_F(StoreFilteredSearch, ReturnsOnlyMatchingLiveRecordsAndAgreesWithCount) {
  const MetadataFilter filters[] = {
      MetadataFilter::Eq{"group", "a"},                               // from the index
      MetadataFilter::And{{MetadataFilter::Eq{"even", true}, MetadataFilter::Lt{"n", 100}}},
      MetadataFilter::Ne{"group", "a"},                               // record by record
      MetadataFilter::Contains{"group", "b"},
      MetadataFilter::In{"n", {JsonValue(7), JsonValue(8), JsonValue(9.0)}},
      MetadataFilter::Eq{"group", "none"},
  };
  // For each filter the count is compared with a plain pass over the records, and searches are
  // compared with the exact answers.
  for (std::size_t f = 0; f < std::size(filters); ++f) {
    const MetadataFilter& filter = filters[f];
    std::size_t matching = 0;
    for (std::size_t i = 0; i < data_.size(); ++i) matching += i % 7 != 0 && filter.matches(meta_of(i));
    EXPECT_EQ(store_.count_by_filter(filter), matching) << f;

    std::size_t found = 0, total = 0;
    // Fifteen queries, rows 1, 42, 83 and so on. Some of them, such as 42, are deleted records,
    // which is fine for a query but not for a hit.
    for (std::size_t qi = 1; qi < data_.size(); qi += 41) {
      const auto hits = store_.search_with_options(data_[qi], 10, &filter, 200, std::nullopt);
      for (const auto& hit : hits) {
        const std::size_t i = std::stoul(hit.id.substr(2));
        EXPECT_TRUE(i % 7 != 0 && filter.matches(meta_of(i))) << f << " " << hit.id;
        EXPECT_EQ(hit.metadata, meta_of(i));
      }
      const auto truth = exact(data_[qi], 10, filter);
      // The number of hits must be exact even where the filter leaves fewer than ten: the list of
      // 7, 8 and 9 can give two at most, since 7 is deleted.
      EXPECT_EQ(hits.size(), truth.size()) << f;
      const auto got = ids_of(hits);
      // Which ids are found may differ a little from the exact answer, so matches are added up
      // over the queries of a filter.
      for (const auto& id : truth) found += std::count(got.begin(), got.end(), id);
      total += truth.size();
    }
    // The group "none" matches nothing, and its share would be 0 divided by 0. For a filter with
    // ten true hits per query, 150 in all, at least 143 must be found.
    if (total > 0) {
      EXPECT_GE(double(found) / double(total), 0.95) << f;
    }
  }
}

TEST(VectorStoreSearch, BatchSearchKeepsOneOutcomePerQuery) {
  VectorStore store({});
  store.set_batch({{"a", {1, 0}, JsonValue()}, {"b", {0, 1}, JsonValue()}});
  // The middle query has one component in a store of two, so it fails between two good ones.
  const std::vector<std::vector<float>> queries{{0, 1}, {1}, {1, 0}};
  const auto outcomes = store.search_batch_with_filter(queries, 1, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(outcomes.size(), 3u);
  // An outcome holds either the hits or the error. The bad query's error stays in its own place,
  // and the queries before and after it are answered as usual.
  EXPECT_EQ(std::get<0>(outcomes[0])[0].id, "b");
  EXPECT_STREQ(std::get<1>(outcomes[1]).what(), "Query dimension mismatch: expected 2, got 1");
  EXPECT_EQ(std::get<0>(outcomes[2])[0].id, "a");
}

// ---- compaction and rebuild ---------------------------------------------------

TEST(VectorStoreCompact, RenumbersEverythingAndAnswersLikeAFreshStore) {
  const auto data = hnsw::testing::clustered(300, 8, 11);
  VectorStore store({});
  store.set_batch(items_of({data.begin(), data.begin() + 200}));
  // A batch followed by single inserts, so the store to be compacted has been filled in both ways.
  for (std::size_t i = 200; i < data.size(); ++i) store.set(id_of(i), data[i], meta_of(i));
  std::vector<std::string> gone;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Three numbers in ten, which makes 90 of 300. Number 5 is not among them, so it is still live
    // when it is replaced below.
    if (i % 10 < 3) gone.push_back(id_of(i));
  }
  ASSERT_EQ(store.delete_batch(gone), 90u);
  store.set(id_of(5), data[5], meta_of(5));  // a replaced id leaves a tombstone too

  EXPECT_EQ(store.compact(), 91u);
  EXPECT_EQ(store.compact(), 0u) << "nothing left to remove";
  // 300 records less the 90 deleted. The replaced id5 still counts once, though its live version
  // now comes last in slot order.
  EXPECT_EQ(store.records().slot_count(), 210u);
  EXPECT_EQ(store.records().deleted_count(), 0u);
  EXPECT_EQ(store.published_view()->len(), 210u);

  // The same live records, inserted in the same (old slot) order.
  VectorStore fresh({});
  std::vector<BatchItem> live;
  // Taken from the compacted store in slot order and copied, so the second store is built from the
  // very records that survived and in the same sequence.
  for (const auto& [slot, record] : store.records().iter_live()) {
    live.push_back({record.id, record.vector, *record.metadata});
  }
  fresh.set_batch(live);
  EXPECT_EQ(store.ids(), fresh.ids());

  const MetadataFilter filters[] = {MetadataFilter::Eq{"group", "a"},
                                    MetadataFilter::Gte{"n", 150},
                                    MetadataFilter::Ne{"even", true}};
  for (const auto& filter : filters) {
    EXPECT_EQ(store.count_by_filter(filter), fresh.count_by_filter(filter));
  }
  for (std::size_t qi = 0; qi < data.size(); qi += 29) {
    // A width of the whole store makes both searches exact.
    EXPECT_EQ(ids_of(store.search_with_options(data[qi], 5, nullptr, 300, std::nullopt)),
              ids_of(fresh.search_with_options(data[qi], 5, nullptr, 300, std::nullopt)));
    for (const auto& filter : filters) {
      EXPECT_EQ(ids_of(store.search_with_options(data[qi], 5, &filter, 300, std::nullopt)),
                ids_of(fresh.search_with_options(data[qi], 5, &filter, 300, std::nullopt)));
    }
  }
}

TEST(VectorStoreCompact, DeletingEverythingDropsTheEngine) {
  VectorStore store({});
  store.set_batch({{"a", {1, 0}, JsonValue()}, {"b", {0, 1}, JsonValue()}});
  const std::vector<std::string> ids{"a", "b"};
  store.delete_batch(ids);
  EXPECT_EQ(store.compact(), 2u);
  EXPECT_FALSE(store.has_engine());
  // Compaction with no live record leaves no view at all, so code that reads the view has to allow
  // for null.
  EXPECT_EQ(store.published_view(), nullptr);
  EXPECT_EQ(store.records().slot_count(), 0u);
  store.set("c", {1, 1}, JsonValue());  // a new engine from the next insert
  EXPECT_TRUE(store.has_engine());
  const std::vector<float> q{1, 1};
  EXPECT_EQ(store.search_with_options(q, 1, nullptr, std::nullopt, std::nullopt)[0].id, "c");
}

TEST(VectorStoreRebuild, ReplacesTheEngineWithOneBuiltFromLiveRecords) {
  VectorStoreOptions options;
  // Small enough that ten single inserts fill at least two segments, which gives the rebuild
  // something to merge.
  options.segment_capacity = 4;
  VectorStore store(options);
  for (int i = 0; i < 10; ++i) store.set(id_of(i), {float(i), 0}, JsonValue());
  EXPECT_GE(store.published_view()->frozen_count(), 2u);
  // The rebuild below is asked for although the store does not call for one, and it still has to
  // do its work.
  EXPECT_FALSE(store.needs_index_rebuild());
  store.rebuild_index();
  EXPECT_EQ(store.published_view()->frozen_count(), 0u);
  // All ten records end up in one mutable segment, so the capacity of 4 does not split what a
  // rebuild makes.
  EXPECT_EQ(store.published_view()->mutable_len(), 10u);
  // Record 6 is 0.2 away and record 7 is 0.8 away.
  const std::vector<float> q{6.2f, 0};
  EXPECT_EQ(store.search_with_options(q, 1, nullptr, std::nullopt, std::nullopt)[0].id, "id6");
}

// ---- merge --------------------------------------------------------------------

TEST(VectorStoreMerge, CopiesLiveRecordsWithPrefixAndKeepsExistingIds) {
  VectorStore target({});
  target.set("sub/b", {7, 7}, JsonValue(Object{{"own", true}}));
  VectorStore source({});
  source.set_batch({{"a", {1, 0}, JsonValue(Object{{"tag", "s"}})},
                    {"b", {0, 1}, JsonValue(Object{{"tag", "s"}})},
                    {"c", {1, 1}, JsonValue(Object{{"tag", "s"}})}});
  const std::vector<std::string> gone{"c"};
  source.delete_batch(gone);

  // Of the three source records "a" is copied as "sub/a", "b" is skipped because "sub/b" exists,
  // and "c" is deleted, so the count is 1.
  EXPECT_EQ(target.merge_from_with_prefix(source, "sub/"), 1u);
  EXPECT_EQ(target.len(), 2u);
  EXPECT_EQ(target.get("sub/a")->second, JsonValue(Object{{"tag", "s"}}));
  EXPECT_EQ(target.get("sub/b")->first, (std::vector<float>{7, 7})) << "the existing record wins";
  EXPECT_FALSE(target.contains("sub/c"));
  EXPECT_EQ(source.len(), 2u) << "the source is only read";

  // The query lies exactly on "sub/b", which has no tag. Getting "sub/a" alone shows that the
  // copied metadata can be filtered on and that the existing record did not take over the
  // source's.
  const MetadataFilter filter = MetadataFilter::Eq{"tag", "s"};
  const std::vector<float> q{7, 7};
  EXPECT_EQ(ids_of(target.search_with_options(q, 5, &filter, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"sub/a"}));
  // A second merge finds "sub/a" and "sub/b" in place and copies nothing, so repeating a merge is
  // harmless.
  EXPECT_EQ(target.merge_from_with_prefix(source, "sub/"), 0u);

  VectorStore wide({});
  wide.set("w", {1, 2, 3, 4}, JsonValue());
  EXPECT_EQ(error_of([&] { target.merge_from_with_prefix(wide, std::nullopt); }),
            "Dimension mismatch: self=2, other=4");
}

// Batches lend their vectors from the engine's records: readers see every
// stored vector whole while batches build, segments grow and freeze, and
// flushes hand the rows back. (Not in the concurrency suite: the parallel
// build's hand-over to TBB's uninstrumented pool is all ThreadSanitizer
// would see of it; RecordStore.ReadersSeeWholeRowsWhileRunsAreLentAndTakenBack
// covers the table's side.)
TEST(VectorStoreBatchRows, ReadersSeeBatchVectorsWholeThroughGrowthFreezesAndFlushes) {
  const auto data = hnsw::testing::clustered(1600, 8, 5);
  VectorStoreOptions options;
  options.segment_capacity = 64;  // single inserts freeze segments
  VectorStore store(options);
  std::atomic<std::size_t> stored{0};  // the records 0 .. stored - 1 are in
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Four rounds of 400 records: 300 in one batch, then 100 single inserts that fill and freeze
    // segments. The rounds that start at 0 and 800 end with a flush, so later batches are lent out
    // both after a flush and without one.
    for (std::size_t first = 0; first < data.size(); first += 400) {
      store.set_batch(items_of({data.begin() + first, data.begin() + first + 300}, first));
      // Raised after the batch has returned. Readers pick numbers below it, so a record they
      // cannot find is an error and not one still on its way.
      stored = first + 300;
      for (std::size_t i = first + 300; i < first + 400; ++i) store.set(id_of(i), data[i], meta_of(i));
      stored = first + 400;
      if (first % 800 == 0) store.flush();
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      const MetadataFilter filter = MetadataFilter::Eq{"even", true};
      for (std::size_t n = t; !done; n += 7) {
        // Read once per pass, so the test for zero and the remainder use the same value while the
        // writer moves it on.
        const std::size_t known = stored.load();
        if (known == 0) continue;
        const std::size_t i = n % known;
        const auto got = store.get(id_of(i));
        // A fatal check in this lambda ends just the one reader; the other threads run on and are
        // still joined.
        ASSERT_TRUE(got.has_value()) << i;
        ASSERT_EQ(got->first, data[i]) << i;
        // A search finds a stored record even while its segment freezes.
        const auto hits = store.search_with_options(data[i], 3, i % 2 == 0 ? &filter : nullptr,
                                                    std::nullopt, std::nullopt);
        ASSERT_FALSE(hits.empty());
        // The query is the stored vector itself, so the nearest hit must be at exactly 0. A
        // half-written row or a record lost during a freeze would give a larger distance.
        EXPECT_EQ(hits[0].distance, 0.0f) << i;
        // Nothing is deleted in this test, so an id returned by a search must still be there when
        // it is looked up afterwards.
        for (const auto& hit : hits) EXPECT_TRUE(store.contains(hit.id)) << hit.id;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  // With the threads finished, the whole data set is checked once, including the records the
  // readers happened not to pick.
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(store.get(id_of(i))->first, data[i]) << i;
    const auto hits = store.search_with_options(data[i], 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].distance, 0.0f) << i;
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::vector_store_test
