/*
 * Tests the contract that the optional store structures share: what they write at a checkpoint,
 * restore at open and do when records are deleted or replaced. A table of feature kinds lets the
 * same round trip and damage checks run over token vectors, sparse vectors and edges, passing
 * blobs through a snapshot built in memory. Further tests cover the order in which logged edge
 * changes are applied, the edge deletions that a record deletion logs, and sparse vectors
 * following their records through a batch.
 */
#include "src/vector/store/store_feature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/vector/store/edge_feature.h"
#include "src/vector/store/multivec_feature.h"
#include "src/vector/store/sparse_feature.h"
#include "src/vector/store/backend_testing.h"
#include "src/vector/store/errors_testing.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::store_feature_test {
namespace {

using edge_store::Edge;
using sparse::SparseVector;
using testing::error_of;
using types::JsonValue;

// Keeps the difference between no blob and an empty one: nullptr becomes nullopt, while a blob is
// copied, so the snapshot does not depend on the lifetime of the source.
std::optional<ruvo::file::Blob> copy_of(const FeatureBlobs::Blob* blob) {
  return blob ? std::optional<ruvo::file::Blob>(*blob) : std::nullopt;
}

// Stands in for writing and reopening the main file. The fields are spelled out instead of going
// through the table in store_feature.cc, so a wrong row there shows up as a difference.
ruvo::file::RuvoSnapshot snapshot_of(const FeatureBlobs& blobs) {
  ruvo::file::RuvoSnapshot snapshot;
  snapshot.multivec_bytes = copy_of(blobs.find(BlobKey::MultiVectors));
  snapshot.multivec_offsets = copy_of(blobs.find(BlobKey::MultiVectorOffsets));
  snapshot.sparse_index_bytes = copy_of(blobs.find(BlobKey::SparseIndex));
  snapshot.edge_store_bytes = copy_of(blobs.find(BlobKey::EdgeStore));
  return snapshot;
}

// Static because the features are given a pointer to it, which must stay valid as long as they
// live. The 16 is the token length that the fill step below has to use.
const muvera::MuveraEncoder& encoder() {
  static const muvera::MuveraEncoder e(16, muvera::MultiVectorConfig{});
  return e;
}

// One feature kind: how to make an empty one, how to give it data and
// what it holds, as text (the sparse and edge blobs follow hash order,
// which a restore need not keep).
struct Kind {
  std::string name;
  std::function<std::unique_ptr<StoreFeature>()> make;
  std::function<void(StoreFeature&)> fill;
  // Call it on a feature that has been filled or restored: the variants below dereference the
  // storage without checking that it exists.
  std::function<std::string(const StoreFeature&)> held;
};

std::vector<Kind> kinds() {
  return {
      {"tokens", [] { return std::make_unique<MultiVecFeature>(&encoder()); },
       [](StoreFeature& f) {
         auto& tokens = static_cast<MultiVecFeature&>(f);
         const std::vector<std::vector<float>> t = {std::vector<float>(16, 0.5f),
                                                    std::vector<float>(16, -1.0f)};
         // A record without tokens comes first, so the offsets include an empty range and the
         // restore has to keep it for the next record's tokens to stay at their own slot.
         tokens.storage->add({});
         tokens.storage->add(muvera::token_views(t));
       },
       [](const StoreFeature& f) {
         const auto& tokens = static_cast<const MultiVecFeature&>(f);
         std::string out;
         for (const auto& range : tokens.storage->offsets()) {
           out += std::to_string(range.start) + "+" + std::to_string(range.count) + " ";
         }
         for (float x : tokens.storage->vectors()) out += std::to_string(x) + " ";
         return out;
       }},
      {"sparse", [] { return std::make_unique<SparseFeature>(); },
       [](StoreFeature& f) {
         auto& sparse = static_cast<SparseFeature&>(f);
         sparse.enable();
         // Slots 0 and 4 leave a gap, which shows whether a restore keeps slot numbers instead of
         // packing the vectors together.
         sparse.index->insert(0, SparseVector::from_pairs({{3, 1.0f}, {9, 0.5f}}));
         sparse.index->insert(4, SparseVector::from_pairs({{1, 2.0f}}));
       },
       [](const StoreFeature& f) {
         const auto& sparse = static_cast<const SparseFeature&>(f);
         std::string out;
         // Covers both filled slots, the gap between them and one slot beyond. Writing the slot
         // number into the text makes a vector restored to another slot visible.
         for (std::uint32_t slot = 0; slot < 6; ++slot) {
           const SparseVector* v = sparse.index->get(slot);
           if (!v) continue;
           out += std::to_string(slot) + ":";
           for (std::size_t i = 0; i < v->size(); ++i) {
             out.append(" ").append(std::to_string(v->indices()[i])).append("=");
             out.append(std::to_string(v->values()[i]));
           }
           out += ";";
         }
         return out;
       }},
      {"edges", [] { return std::make_unique<EdgeFeature>(); },
       [](StoreFeature& f) {
         auto& edges = static_cast<EdgeFeature&>(f);
         edges.enable();
         // One edge has an empty metadata object and the other has none. The text form shows them
         // as {} and -, so a restore that confuses the two fails.
         edges.store->add_edge(Edge{"a", "b", "t", 2.0f, JsonValue::empty_object()});
         edges.store->add_edge(Edge{"b", "c", "u", 1.0f, std::nullopt});
       },
       [](const StoreFeature& f) {
         const auto& edges = static_cast<const EdgeFeature&>(f);
         std::vector<std::string> lines;
         for (const Edge& e : edges.store->all_edges()) {
           lines.push_back(e.from_id + ">" + e.to_id + ":" + e.edge_type + "=" +
                           std::to_string(e.weight) + (e.metadata ? e.metadata->dump() : "-"));
         }
         // Sorting removes the store's own edge order, which may differ after a restore without
         // any data being lost.
         std::sort(lines.begin(), lines.end());
         std::string out;
         for (const std::string& line : lines) out += line + ";";
         return out;
       }},
  };
}

TEST(StoreFeature, RestoringWhatACheckpointWroteGivesTheSameData) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<StoreFeature> original = kind.make();
    // A fresh feature must report no data; otherwise the same check after filling would prove
    // nothing.
    EXPECT_FALSE(original->has_data());
    kind.fill(*original);
    EXPECT_TRUE(original->has_data());

    FeatureBlobs blobs;
    original->write_blobs(blobs);
    const ruvo::file::RuvoSnapshot snapshot = snapshot_of(blobs);
    // The input refers to the snapshot instead of owning it, so the snapshot has to outlive the
    // restore call. The empty members stand for a log without edge writes.
    FeatureRestore input{snapshot, std::nullopt, {}};
    std::unique_ptr<StoreFeature> reopened = kind.make();
    reopened->restore(input);
    EXPECT_TRUE(reopened->has_data());
    EXPECT_EQ(kind.held(*reopened), kind.held(*original));
    // Guards the comparison above, which would also hold if both features described themselves as
    // empty.
    EXPECT_NE(kind.held(*original), "");
  }
}

TEST(StoreFeature, EachBlobKeyIsWrittenAndReadBackAtItsOwnPlaceInTheMainFile) {
  using Bytes = ruvo::file::CheckpointOptions::Bytes;
  using Options = ruvo::file::CheckpointOptions;
  // A second, hand-written list of keys and options, kept apart from the table under test so that
  // swapped rows are caught.
  struct Case {
    BlobKey key;
    Bytes Options::*option;  // the main-file field a checkpoint writes it to
  };
  const std::vector<Case> cases = {{BlobKey::MultiVectors, &Options::multivec_bytes},
                                   {BlobKey::MultiVectorOffsets, &Options::multivec_offsets},
                                   {BlobKey::SparseIndex, &Options::sparse_index_bytes},
                                   {BlobKey::EdgeStore, &Options::edge_store_bytes}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    FeatureBlobs blobs;
    blobs.put(cases[i].key, {1, 2});
    // The value of i makes the content differ from key to key, and the size check below shows that
    // the second put did not add another entry.
    blobs.put(cases[i].key, {static_cast<std::uint8_t>(i), 7});  // replaces the first
    ASSERT_EQ(blobs.blobs.size(), 1u);
    Options options;
    blobs.lend_to(options);
    for (const Case& other : cases) {
      // The option borrows the bytes held by blobs, so blobs must still be alive when they are
      // read here.
      const Bytes& lent = options.*other.option;
      if (other.key != cases[i].key) {
        EXPECT_FALSE(lent) << "a key without blob is left out";
        continue;
      }
      ASSERT_TRUE(lent);
      EXPECT_EQ(std::vector<std::uint8_t>(lent->begin(), lent->end()),
                (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 7}));
    }
    const ruvo::file::RuvoSnapshot snapshot = snapshot_of(blobs);
    const FeatureRestore input{snapshot, std::nullopt, {}};
    for (const Case& other : cases) {
      // Each key is looked up, not just the one written: a blob must appear under its own key and
      // under no other.
      EXPECT_EQ(input.blob(other.key) != nullptr, other.key == cases[i].key);
    }
    ASSERT_NE(input.blob(cases[i].key), nullptr);
    EXPECT_EQ(*input.blob(cases[i].key), *blobs.find(cases[i].key));
  }
}

TEST(StoreFeature, DamagedBlobsFailTheOpenUnlessTheDataCanBeLost) {
  // The same three bytes go into all four fields, so whichever feature is restored finds its own
  // blob damaged.
  const std::vector<std::uint8_t> junk = {1, 2, 3};
  struct Case {
    std::string kind;
    std::string error_prefix;  // empty: the open goes on without the data
  };
  const std::vector<Case> cases = {{"tokens", ""},
                                   {"sparse", "Failed to deserialize SparseIndex: "},
                                   {"edges", "Failed to deserialize EdgeStore: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ruvo::file::RuvoSnapshot snapshot;
    snapshot.multivec_bytes = junk;
    snapshot.multivec_offsets = junk;
    snapshot.sparse_index_bytes = junk;
    snapshot.edge_store_bytes = junk;
    FeatureRestore input{snapshot, std::nullopt, {}};
    for (const Kind& kind : kinds()) {
      if (kind.name != c.kind) continue;
      std::unique_ptr<StoreFeature> feature = kind.make();
      if (c.error_prefix.empty()) {
        // Token vectors are given up when damaged: the restore succeeds and the feature ends up
        // without data. Sparse vectors and edges raise an error instead.
        EXPECT_NO_THROW(feature->restore(input));
        EXPECT_FALSE(feature->has_data());
      } else {
        const std::string message = error_of([&] { feature->restore(input); });
        // A search limited to position 0 tests for a prefix, which leaves the decoder's own text
        // after it free to change.
        EXPECT_EQ(message.rfind(c.error_prefix, 0), 0u) << message;
      }
    }
  }
}

TEST(StoreFeature, EdgeRestoreAppliesLoggedDeletionsToTheBlobThenLoggedInserts) {
  EdgeFeature stored;
  stored.enable();
  stored.store->add_edge(Edge{"a", "b", "t", 1.0f, std::nullopt});
  stored.store->add_edge(Edge{"a", "c", "t", 1.0f, std::nullopt});
  FeatureBlobs blobs;
  stored.write_blobs(blobs);
  const ruvo::file::RuvoSnapshot snapshot = snapshot_of(blobs);

  // The log removed a-b, then inserted it again with another weight, and
  // removed a-c for good.
  edge_store::EdgeStore logged;
  logged.add_edge(Edge{"a", "b", "t", 5.0f, std::nullopt});
  // The order decides the outcome. The blob holds a-b and a-c, the deletions remove both, and the
  // insert brings a-b back with weight 5, leaving one edge. Deleting last would leave none, and
  // skipping the deletions would leave two.
  FeatureRestore input{snapshot, std::move(logged), {{"a", "b", "t"}, {"a", "c", "t"}}};
  EdgeFeature reopened;
  reopened.restore(input);
  ASSERT_TRUE(reopened.store);
  EXPECT_EQ(reopened.store->edge_count(), 1u);
  ASSERT_TRUE(reopened.store->get_edge("a", "b", "t"));
  EXPECT_EQ(reopened.store->get_edge("a", "b", "t")->weight, 5.0f);
}

TEST(StoreFeature, DeletingRecordsLogsEachTouchingEdgeOnceInRecordOrder) {
  EdgeFeature edges;
  std::vector<LogWrite> log;
  // "b" is listed before "a" although its slot is higher, so the log order checked below can come
  // from the list and not from the slots.
  const std::vector<DeletedRecord> deleted = {{"b", 1}, {"a", 0}};
  edges.on_deleted(deleted, log);
  EXPECT_TRUE(log.empty()) << "no edge store, nothing to log";

  edges.enable();
  edges.store->add_edge(Edge{"a", "b", "t", 1.0f, std::nullopt});
  edges.store->add_edge(Edge{"a", "c", "t", 1.0f, std::nullopt});
  edges.store->add_edge(Edge{"c", "d", "t", 1.0f, std::nullopt});
  edges.on_deleted(deleted, log);
  // One log write carries all the deletions of the batch, and nothing reaches the backend until it
  // is called.
  ASSERT_EQ(log.size(), 1u);
  FakeBackend backend;
  log.front()(backend);
  // a-b touches both deleted records but is logged once, when "b" is handled; a-c follows with
  // "a". The edge c-d touches neither and is the one that remains.
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"delete_edge a b t", "delete_edge a c t"}));
  EXPECT_EQ(edges.store->edge_count(), 1u);
}

TEST(StoreFeature, BatchReplacementsCarrySparseVectorsToTheNewSlots) {
  VectorStoreOptions options;
  options.dimensions = 2;
  VectorStore store(options);
  store.set_sparse("a", SparseVector::from_pairs({{1, 1.0f}}), JsonValue::empty_object());
  store.set_sparse("b", SparseVector::from_pairs({{1, 2.0f}}), JsonValue::empty_object());
  std::vector<BatchItem> batch;
  batch.push_back({"a", {1.0f, 0.0f}, JsonValue::empty_object()});
  batch.push_back({"b", {0.0f, 1.0f}, JsonValue::empty_object()});
  batch.push_back({"c", {1.0f, 1.0f}, JsonValue::empty_object()});
  // "a" twice: its sparse vector follows both moves.
  batch.push_back({"a", {2.0f, 0.0f}, JsonValue::empty_object()});
  // With slots appended in batch order, "a" goes from 0 to 2 to 5 and "b" from 1 to 3. The second
  // move of "a" starts where the first ended, so the moves must be applied in order.
  store.set_batch(std::move(batch));

  const auto ids = [&] {
    std::vector<std::string> out;
    for (const SearchResult& r :
         store.sparse_search(SparseVector::from_pairs({{1, 1.0f}}), 5, nullptr)) {
      out.push_back(r.id);
    }
    return out;
  };
  // "b" scores 2 and "a" scores 1. "c" was written without a sparse vector and must not appear,
  // and "a" must appear once despite its two moves.
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  // The three slots left behind are two of "a" and one of "b". The search afterwards shows that
  // the sparse vectors followed the renumbering.
  EXPECT_EQ(store.compact(), 3u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace ruvonex::vector::store::store_feature_test
