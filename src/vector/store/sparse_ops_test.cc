/*
 * Compares the store's sparse and hybrid searches with answers worked out independently. The
 * fixture fills a seeded store, replaces and deletes some records, and keeps the surviving sparse
 * vectors in a map that a brute-force scan ranks. Plain, filtered, compacted and merged searches
 * are then held against that scan, with float scores compared for exact equality. The tests
 * outside the fixture use small stores built by hand to check log records, fusion arithmetic and
 * the error raised when there is no sparse index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "src/vector/store/backend_testing.h"
#include "src/vector/store/vector_store.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::store::sparse_ops_test {
namespace {

using sparse::SparseVector;
using types::JsonValue;
using Object = JsonValue::Object;

using testing::error_of;

// Dimensions are drawn independently, so the pairs can be unsorted and can repeat a dimension.
// About a third of the weights are negative, which gives scores of both signs.
SparseVector random_sparse(std::mt19937& rng, std::uint32_t vocabulary, std::size_t nnz) {
  std::uniform_int_distribution<std::uint32_t> dim(0, vocabulary - 1);
  std::uniform_real_distribution<float> weight(-0.5f, 1.0f);
  std::vector<std::pair<std::uint32_t, float>> pairs;
  for (std::size_t i = 0; i < nnz; ++i) pairs.emplace_back(dim(rng), weight(rng));
  return SparseVector::from_pairs(std::move(pairs));
}

// The dot product summed as the index sums it: over the query's dimensions
// in ascending order.
std::optional<float> exact_score(const SparseVector& query, const SparseVector& doc) {
  // Stays empty when the two vectors share no dimension. That differs from a score of zero or
  // below, which still makes the record a hit.
  std::optional<float> score;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const auto idx = doc.indices();
    // The binary search relies on the document's indices being in ascending order.
    auto it = std::lower_bound(idx.begin(), idx.end(), query.indices()[i]);
    if (it == idx.end() || *it != query.indices()[i]) continue;
    const float term = doc.values()[static_cast<std::size_t>(it - idx.begin())] * query.values()[i];
    score = score.value_or(0.0f) + term;
  }
  return score;
}

// A seeded store of records carrying a dense and a sparse vector, some of
// them deleted or replaced, with the sparse vector of every live id kept
// aside for the exact scan.
class SparseStoreTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t VOCABULARY = 300;

  // Most records go in through set_sparse (no engine work); every seventh
  // is then replaced through set(), which moves it to a new slot that its
  // sparse vector must follow, and every ninth deleted.
  static void fill(VectorStore& store,
                   std::map<std::string, std::pair<SparseVector, JsonValue>>& live) {
    // A fixed seed gives the same records on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < 300; ++i) {
      const std::string id = std::string("r").append(std::to_string(i));
      SparseVector sv = random_sparse(rng, VOCABULARY, 12);
      // The two fields vary independently: r15 is in group a with a red fox, r3 in group a with a
      // blue cat, and r5 in group b with a red fox.
      JsonValue meta(Object{{"group", i % 3 == 0 ? "a" : "b"},
                            {"title", i % 5 == 0 ? "red fox" : "blue cat"}});
      store.set_sparse(id, sv, meta);
      live[id] = {sv, meta};
    }
    for (std::size_t i = 0; i < 300; i += 7) {
      const std::string id = std::string("r").append(std::to_string(i));
      // The metadata passed is what the record already had, so its entry in live stays correct.
      // Only the dense vector and the slot change, for the 43 records r0, r7 up to r294.
      store.set(id, {1, 2, 3, 4}, live[id].second);
    }
    std::vector<std::string> gone;
    // Takes r1, r10 up to r298, 34 records, which leaves 266 live. r28 is among them and was
    // replaced above, so a deletion after a move is covered too.
    for (std::size_t i = 1; i < 300; i += 9) gone.push_back(std::string("r").append(std::to_string(i)));
    store.delete_batch(gone);
    for (const std::string& id : gone) live.erase(id);
  }

  void SetUp() override { fill(store, live); }

  // The k best live records passing keep, by exact scan: (score, id),
  // best first, scores that tie in any order.
  std::vector<std::pair<float, std::string>> exact_top(
      const SparseVector& query, std::size_t k,
      const std::function<bool(const JsonValue&)>& keep) const {
    std::vector<std::pair<float, std::string>> all;
    for (const auto& [id, entry] : live) {
      if (!keep(entry.second)) continue;
      if (auto s = exact_score(query, entry.first)) all.emplace_back(*s, id);
    }
    // Compares scores alone, so ids with equal scores land in no defined order. That is why
    // expect_exact checks the score at each rank and not the id.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (all.size() > k) all.resize(k);
    return all;
  }

  // The results must be exactly as good as the exact scan: the same scores
  // in the same order, each id scoring what the scan gives it.
  void expect_exact(const std::vector<SearchResult>& results,
                    const std::vector<std::pair<float, std::string>>& truth,
                    const SparseVector& query) const {
    // Must stop the check on a mismatch, since the loop indexes truth by the position in results.
    ASSERT_EQ(results.size(), truth.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Exact equality of floats holds only while exact_score adds its terms in the same order as
      // the index; another order could round differently.
      EXPECT_EQ(-results[i].distance, truth[i].first) << "rank " << i;
      // at() throws for an id that is not live, so a deleted record among the results fails the
      // test.
      const auto& entry = live.at(results[i].id);
      EXPECT_EQ(exact_score(query, entry.first), -results[i].distance);
      EXPECT_EQ(results[i].metadata, entry.second);
    }
  }

  VectorStore store{four_dimensions()};
  // Static, so that the initializer of store can call it while the fixture is still being
  // constructed.
  static VectorStoreOptions four_dimensions() {
    VectorStoreOptions options;
    // Must match the four-value vectors that fill() passes to set(). The records are first created
    // by set_sparse, which takes the length of its zero vector from this setting.
    options.dimensions = 4;
    return options;
  }
  std::map<std::string, std::pair<SparseVector, JsonValue>> live;
};

TEST_F(SparseStoreTest, SearchEqualsExactScanOverLiveRecords) {
  std::mt19937 rng(99);
  for (int q = 0; q < 20; ++q) {
    const SparseVector query = random_sparse(rng, VOCABULARY, 8);
    // 1000 exceeds the number of records, so that round checks that every live record sharing a
    // dimension with the query is found.
    for (std::size_t k : {1u, 10u, 1000u}) {
      expect_exact(store.sparse_search(query, k, nullptr),
                   exact_top(query, k, [](const JsonValue&) { return true; }), query);
    }
  }
}

TEST_F(SparseStoreTest, FilterAnsweredByTheIndexEqualsExactScanOverMatchingRecords) {
  // An equality the metadata index can answer, so the search skips other groups as it goes and
  // must return the full ten best matches, not just those among the overall top candidates.
  const MetadataFilter filter = MetadataFilter(MetadataFilter::Eq{"group", JsonValue("a")});
  std::mt19937 rng(5);
  for (int q = 0; q < 20; ++q) {
    const SparseVector query = random_sparse(rng, VOCABULARY, 8);
    expect_exact(store.sparse_search(query, 10, &filter),
                 exact_top(query, 10, [&](const JsonValue& m) { return filter.matches(m); }),
                 query);
  }
}

TEST_F(SparseStoreTest, FilterTestedRecordByRecordKeepsTheMatchesAmongFourTimesK) {
  // "title" contains "fox", in a form the metadata index cannot answer (it
  // holds no null values), so that each candidate is tested on its own.
  const MetadataFilter filter = MetadataFilter(MetadataFilter::Or{
      {MetadataFilter::Contains{"title", "fox"}, MetadataFilter::Eq{"group", JsonValue()}}});
  std::mt19937 rng(6);
  for (int q = 0; q < 20; ++q) {
    const SparseVector query = random_sparse(rng, VOCABULARY, 8);
    // Mirrors the search step by step: the best 4 * 10 records regardless of the filter, then the
    // matches among them, then the first ten. A match ranked 41st is expected to be missing.
    auto truth = exact_top(query, 40, [](const JsonValue&) { return true; });
    std::erase_if(truth, [&](const auto& t) { return !filter.matches(live.at(t.second).second); });
    if (truth.size() > 10) truth.resize(10);
    expect_exact(store.sparse_search(query, 10, &filter), truth, query);
  }
}

TEST_F(SparseStoreTest, CompactionKeepsResultsUnchanged) {
  std::mt19937 rng(11);
  std::vector<SparseVector> queries;
  // Holds two entries per query, the plain result at 2 * q and the filtered one at 2 * q + 1;
  // query 3 has its results at 6 and 7.
  std::vector<std::vector<SearchResult>> before;
  const MetadataFilter filter = MetadataFilter(MetadataFilter::Eq{"group", JsonValue("b")});
  for (int q = 0; q < 10; ++q) {
    queries.push_back(random_sparse(rng, VOCABULARY, 8));
    before.push_back(store.sparse_search(queries.back(), 10, nullptr));
    before.push_back(store.sparse_search(queries.back(), 10, &filter));
  }
  // Shows that there was something to compact. The replacements and deletions in fill() left dead
  // slots, and without any the comparison below would prove nothing.
  ASSERT_GT(store.compact(), 0u);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto plain = store.sparse_search(queries[q], 10, nullptr);
    const auto filtered = store.sparse_search(queries[q], 10, &filter);
    ASSERT_EQ(plain.size(), before[2 * q].size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      // Ids are not compared, because records with equal scores may change places once their slots
      // are renumbered.
      EXPECT_EQ(plain[i].distance, before[2 * q][i].distance);
    }
    ASSERT_EQ(filtered.size(), before[2 * q + 1].size());
    for (std::size_t i = 0; i < filtered.size(); ++i) {
      EXPECT_EQ(filtered[i].distance, before[2 * q + 1][i].distance);
    }
  }
}

TEST_F(SparseStoreTest, MergeCopiesSparseVectorsOfCopiedRecordsOnly) {
  VectorStore target({});
  target.set("p/r0", {0, 0, 0, 1}, JsonValue());  // exists: keeps its own (no) sparse vector
  target.merge_from_with_prefix(store, "p/");
  // The target never enabled sparse vectors itself, so the merge has to create the index.
  ASSERT_TRUE(target.has_sparse());
  std::mt19937 rng(3);
  for (int q = 0; q < 5; ++q) {
    const SparseVector query = random_sparse(rng, VOCABULARY, 8);
    auto truth = exact_top(query, 1000, [](const JsonValue&) { return true; });
    // r0 is live in the source, but p/r0 already existed in the target and was not copied, so it
    // has no sparse vector to be found by.
    std::erase_if(truth, [](const auto& t) { return t.second == "r0"; });
    const auto results = target.sparse_search(query, 1000, nullptr);
    ASSERT_EQ(results.size(), truth.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(-results[i].distance, truth[i].first);
      EXPECT_EQ(results[i].id.substr(0, 2), "p/");
    }
  }
}

TEST(SparseStore, SearchNeedsTheIndexAndEnablingTwiceKeepsIt) {
  VectorStore store({});
  const SparseVector q = SparseVector::from_pairs({{1, 1.0f}});
  EXPECT_EQ(error_of([&] { store.sparse_search(q, 10, nullptr); }),
            "Sparse index not enabled. Call enable_sparse() first");
  store.enable_sparse();
  store.set_sparse("a", q, JsonValue(Object{}));
  // Were this to replace the index, the vector of "a" would be lost and the next search would come
  // back empty.
  store.enable_sparse();
  ASSERT_EQ(store.sparse_search(q, 10, nullptr).size(), 1u);
  EXPECT_TRUE(store.sparse_search(q, 0, nullptr).empty());
}

TEST(SparseStore, SetSparseKeepsTheDenseVectorOfAnExistingIdAndZeroFillsANewOne) {
  PersistentStore p;
  VectorStore& store = *p.store;
  store.set("a", {1, 2, 3}, JsonValue(Object{{"x", 1}}));
  // Drops the calls made by set(), leaving just those of the two set_sparse calls to compare.
  p.backend->calls.clear();
  const SparseVector v = SparseVector::from_pairs({{4, 2.0f}});
  store.set_sparse("a", v, JsonValue(Object{{"y", 2}}));
  store.set_sparse("b", v, JsonValue(Object{}));
  EXPECT_EQ(store.get("a")->first, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(store.get("a")->second, JsonValue(Object{{"y", 2}}));
  EXPECT_EQ(store.get("b")->first, (std::vector<float>{0, 0, 0}));
  // Both inserts log a dense vector of length 3, the kept one for "a" and the zeros for "b", and
  // each is synced before the next call.
  EXPECT_EQ(p.backend->calls, (std::vector<std::string>{"insert a 3 {\"y\":2}", "sync",
                                                          "insert b 3 {}", "sync"}));
  // The zero vector never reaches the engine.
  EXPECT_EQ(store.published_view()->len(), 1u);
  // "b" has the same sparse vector but no field y, so only the filter keeps it out. The distance
  // is the negated product 2 * 2.
  const MetadataFilter filter = MetadataFilter(MetadataFilter::Eq{"y", JsonValue(2)});
  const auto hits = store.sparse_search(v, 10, &filter);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(hits[0].distance, -4.0f);
}

TEST(SparseStore, HybridFusesByReciprocalRank) {
  VectorStore store({});
  store.set_hybrid_sparse("a", {1, 0}, SparseVector::from_pairs({{1, 1.0f}}), JsonValue());
  store.set_hybrid_sparse("b", {0, 1}, SparseVector::from_pairs({{1, 0.5f}}), JsonValue());
  store.set("c", {0.9f, 0.1f}, JsonValue());
  const SparseVector q = SparseVector::from_pairs({{1, 1.0f}});

  // The dense order is a, c, b and the sparse order a, b. Two modest ranks beat one good one: b
  // reaches about 0.0160 and passes c, which has about 0.0081 from the dense list alone.
  const auto both = store.hybrid_sparse_search(std::vector<float>{1, 0}, q, 3, 0.5f, nullptr);
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0].id, "a");  // first in both lists
  EXPECT_FLOAT_EQ(both[0].distance, -(0.5f / 61.0f + 0.5f / 61.0f));
  // b: third dense, second sparse; c: second dense only.
  EXPECT_EQ(both[1].id, "b");
  EXPECT_FLOAT_EQ(both[1].distance, -(0.5f / 63.0f + 0.5f / 62.0f));
  EXPECT_EQ(both[2].id, "c");
  EXPECT_FLOAT_EQ(both[2].distance, -(0.5f / 62.0f));

  VectorStore dense_only({});
  dense_only.set("a", {1, 0}, JsonValue());
  const auto hits = dense_only.hybrid_sparse_search(std::vector<float>{1, 0}, q, 1, 1.0f, nullptr);
  ASSERT_EQ(hits.size(), 1u) << "alpha 1 runs no sparse search, so needs no sparse index";
  // With alpha 0.5 the sparse side has weight, so its search runs and the missing index is
  // reported instead of falling back to dense results.
  EXPECT_EQ(error_of([&] { dense_only.hybrid_sparse_search(std::vector<float>{1, 0}, q, 1, 0.5f,
                                                           nullptr); }),
            "Sparse index not enabled. Call enable_sparse() first");
}

}  // namespace
}  // namespace ruvonex::vector::store::sparse_ops_test
