// Hybrid search over a real store with a real text index: preconditions,
// fused values, sub-scores, filters, and agreement between the planner and
// the store's own candidate searches.
#include "src/text/search/hybrid_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "src/base/base_testing.h"
#include "src/text/install.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::text::search::hybrid_search_test {
namespace {

using vector::store::VectorStore;
using vector::store::VectorStoreOptions;
using vector::store::MetadataFilter;
using vector::store::SearchResult;
using vector::error::StoreError;

using base::testing::error_of;
using types::JsonValue;

constexpr const char* NOT_ENABLED = "Text search not enabled. Call enable_text_search() first.";

std::vector<float> at(float x) { return {x, 0.0f}; }

VectorStoreOptions dims2() {
  VectorStoreOptions options;
  options.dimensions = 2;
  return options;
}

class HybridSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    text::install_text_index();
    store_.enable_text_search();
  }
  // The fused sum as the fusion forms it: the vector contribution added to
  // +0.0 first, then the text contribution.
  static float fused(float alpha, float vector_d, float text_d) {
    return (0.0f + (1.0f / vector_d) * alpha) + (1.0f / text_d) * (1.0f - alpha);
  }

  VectorStore store_{dims2()};
};

TEST_F(HybridSearch, TheDimensionIsCheckedBeforeTheTextIndex) {
  VectorStore plain(dims2());
  const std::vector<float> wrong = {1.0f, 2.0f, 3.0f};
  for (VectorStore* store : {&plain, &store_}) {
    EXPECT_EQ(error_of<StoreError>([&] { search_hybrid(*store, wrong, "x", 3, nullptr, {}, {}); }),
              "Query vector dimension 3 does not match store dimension 2");
  }
  EXPECT_EQ(error_of<StoreError>([&] { search_hybrid(plain, at(1), "x", 3, nullptr, {}, {}); }), NOT_ENABLED);
  EXPECT_EQ(error_of<StoreError>([&] { search_hybrid_with_subscores(plain, at(1), "x", 3, nullptr, {}, {}); }),
            NOT_ENABLED);
  // A store whose dimension is not fixed refuses every non-empty query.
  VectorStore unfixed{VectorStoreOptions{}};
  EXPECT_EQ(error_of<StoreError>([&] { search_hybrid(unfixed, at(1), "x", 3, nullptr, {}, {}); }),
            "Query vector dimension 2 does not match store dimension 0");
}

TEST_F(HybridSearch, FusedScoresFollowTheRanksAndTheWeights) {
  const JsonValue none = JsonValue::empty_object();
  store_.set_with_text("a", at(0), "zebra and many other quite unrelated words here", none);
  store_.set_with_text("b", at(5), "zebra zebra zebra", none);
  store_.set_with_text("c", at(6), "zebra zebra", none);
  store_.flush();
  const std::vector<types::TextSearchResult> text_ranking = store_.search_text("zebra", 10);
  ASSERT_EQ(text_ranking.size(), 3u);
  ASSERT_EQ(text_ranking[2].id, "a");

  // Vector ranks a, b, c; text ranks b, c, a. Defaults are alpha 0.5 and
  // rrf_k 60.
  const std::vector<SearchResult> results = search_hybrid(store_, at(0), "zebra", 3, nullptr, {}, {});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].id, "b");
  EXPECT_EQ(results[0].distance, fused(0.5f, 62.0f, 61.0f));
  EXPECT_EQ(results[1].id, "a");
  EXPECT_EQ(results[1].distance, fused(0.5f, 61.0f, 63.0f));
  EXPECT_EQ(results[2].id, "c");
  EXPECT_EQ(results[2].distance, fused(0.5f, 63.0f, 62.0f));
  EXPECT_EQ(results[1].metadata, JsonValue::empty_object());
  // k limits the fused list.
  EXPECT_EQ(search_hybrid(store_, at(0), "zebra", 1, nullptr, {}, {}).size(), 1u);

  const auto weighted = search_hybrid_with_subscores(store_, at(0), "zebra", 3, nullptr, 0.25f, 10);
  ASSERT_EQ(weighted.size(), 3u);
  std::map<std::string, float> scores;
  for (const auto& [result, metadata] : weighted) scores[result.id] = result.score;
  EXPECT_EQ(scores["a"], fused(0.25f, 11.0f, 13.0f));
  EXPECT_EQ(scores["b"], fused(0.25f, 12.0f, 11.0f));
  EXPECT_EQ(scores["c"], fused(0.25f, 13.0f, 12.0f));
  EXPECT_EQ(weighted[0].first.id, "b");

  // A blank query text gives the vector ranking alone, weighted by alpha.
  const std::vector<SearchResult> blank = search_hybrid(store_, at(0), "  ", 2, nullptr, {}, {});
  ASSERT_EQ(blank.size(), 2u);
  EXPECT_EQ(blank[0].id, "a");
  EXPECT_EQ(blank[0].distance, 0.5f / 61.0f);
  EXPECT_EQ(blank[1].distance, 0.5f / 62.0f);
  // The text side's errors arrive unchanged.
  const std::string invalid = error_of<StoreError>([&] { search_hybrid(store_, at(0), "-zebra", 2, nullptr, {}, {}); });
  EXPECT_EQ(invalid.rfind("Invalid query: ", 0), 0u) << invalid;
}

TEST_F(HybridSearch, SubScoresAreAbsentWhereASideMissedTheId) {
  for (int i = 0; i < 10; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    store_.set_with_text(id, at(static_cast<float>(i)), i == 9 ? "rare" : "common", JsonValue::parse(R"({"n": 1})"));
  }
  store_.flush();
  // k 3: six vector candidates r0..r5 and the one text candidate r9.
  const auto results = search_hybrid_with_subscores(store_, at(0), "rare", 3, nullptr, {}, {});
  ASSERT_EQ(results.size(), 3u);
  std::map<std::string, text::HybridResult> by_id;
  for (const auto& [result, metadata] : results) {
    EXPECT_EQ(metadata, JsonValue::parse(R"({"n": 1})"));
    by_id[result.id] = result;
  }
  ASSERT_TRUE(by_id.count("r0") && by_id.count("r9") && by_id.count("r1"));
  EXPECT_EQ(by_id["r0"].semantic_score, 0.0f);
  EXPECT_FALSE(by_id["r0"].keyword_score.has_value());
  EXPECT_FALSE(by_id["r9"].semantic_score.has_value());
  EXPECT_GT(by_id["r9"].keyword_score.value_or(0.0f), 0.0f);
  EXPECT_EQ(by_id["r1"].semantic_score, 1.0f);
  EXPECT_EQ(results[2].first.id, "r1");
}

// (Records the store inserts always carry metadata; the planner's own tests
// cover records restored without any.)
TEST_F(HybridSearch, AFilterDropsTextHitsWithoutALiveRecord) {
  base::testing::TempDir dir;
  const std::unique_ptr<VectorStore> store = vector::store::persistence::open_with_dimensions(dir.file("db"), 2);
  store->enable_text_search();
  store->set_with_text("tagged", at(0), "needle", JsonValue::parse(R"({"kind": "x"})"));
  store->set_with_text("other", at(1), "needle", JsonValue::parse(R"({"kind": "y"})"));
  store->set_with_text("ghost", at(9), "needle", JsonValue::parse(R"({"kind": "z"})"));
  store->flush();
  // Deleted while the store has no text index: the reopened index still
  // holds its committed document, which the searches' commit keeps.
  store->drop_text_index();
  store->delete_batch(std::vector<std::string>{"ghost"});
  store->enable_text_search();

  const auto ids = [](const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const SearchResult& r : results) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Without a filter the text hit without a record comes back, with an
  // empty object as metadata.
  const std::vector<SearchResult> all = search_hybrid(*store, at(0), "needle", 10, nullptr, {}, {});
  EXPECT_EQ(ids(all), (std::vector<std::string>{"ghost", "other", "tagged"}));
  for (const SearchResult& r : all) {
    if (r.id == "ghost") {
      EXPECT_EQ(r.metadata, JsonValue::empty_object());
    }
  }

  // A negation that an empty object would pass still drops "ghost".
  const MetadataFilter not_y = MetadataFilter::Not(MetadataFilter::Eq{"kind", "y"});
  const std::vector<std::string> tagged = {"tagged"};
  EXPECT_EQ(ids(search_hybrid(*store, at(0), "needle", 10, &not_y, {}, {})), tagged);
  const MetadataFilter is_x = MetadataFilter::Eq{"kind", "x"};
  EXPECT_EQ(ids(search_hybrid(*store, at(0), "needle", 10, &is_x, {}, {})), tagged);
  const MetadataFilter nothing = MetadataFilter::Eq{"kind", "none"};
  EXPECT_TRUE(search_hybrid(*store, at(0), "needle", 10, &nothing, {}, {}).empty());
}

// The planner over the engine view and the store's own searches (the path
// of a store without a view) give the same fused results.
TEST_F(HybridSearch, PlannerAndFallbackCandidatesAgree) {
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  for (int i = 0; i < 30; ++i) {
    std::string id = "r";
    id += std::to_string(i);
    std::string text = words[i % 4];
    text += ' ';
    text += words[(i / 4) % 4];
    store_.set_with_text(id, {static_cast<float>(i % 7), static_cast<float>(i / 7)}, text,
                         JsonValue::parse("{\"g\": " + std::to_string(i % 3) + "}"));
  }
  store_.flush();
  ASSERT_NE(store_.published_view(), nullptr);
  const MetadataFilter g1 = MetadataFilter::Eq{"g", 1};
  using Key = std::tuple<float, std::optional<float>, std::optional<float>>;
  for (const MetadataFilter* filter : {static_cast<const MetadataFilter*>(nullptr), &g1}) {
    for (const std::uint64_t k : {std::uint64_t{4}, std::numeric_limits<std::uint64_t>::max()}) {
      SCOPED_TRACE(testing::Message() << "filter " << (filter != nullptr) << " k " << k);
      const auto planned = search_hybrid_with_subscores(store_, at(2), "alpha gamma", k, filter, 0.3f, 20);
      HybridCandidates candidates = fetch_hybrid_candidates(store_, at(2), "alpha gamma", k, filter);
      const std::vector<text::HybridResult> fallback = text::weighted_reciprocal_rank_fusion_with_subscores(
          std::move(candidates.vector), std::move(candidates.text), k, 20, 0.3f);
      ASSERT_EQ(planned.size(), fallback.size());
      ASSERT_FALSE(planned.empty());
      // Equal scores may come in either order, so compare as sets, and
      // id by id when every candidate was returned.
      std::vector<Key> planned_keys;
      std::vector<Key> fallback_keys;
      std::map<std::string, Key> planned_by_id;
      std::map<std::string, Key> fallback_by_id;
      for (std::size_t i = 0; i < planned.size(); ++i) {
        const text::HybridResult& p = planned[i].first;
        const text::HybridResult& f = fallback[i];
        planned_keys.emplace_back(p.score, p.keyword_score, p.semantic_score);
        fallback_keys.emplace_back(f.score, f.keyword_score, f.semantic_score);
        planned_by_id[p.id] = planned_keys.back();
        fallback_by_id[f.id] = fallback_keys.back();
      }
      std::sort(planned_keys.begin(), planned_keys.end());
      std::sort(fallback_keys.begin(), fallback_keys.end());
      EXPECT_EQ(planned_keys, fallback_keys);
      if (k > 30) {
        EXPECT_EQ(planned_by_id, fallback_by_id);
      }
    }
  }
}

// Both searches commit the text queued since the last commit first, so a
// text written without a flush is found on the text side at once.
TEST_F(HybridSearch, TextWrittenSinceTheLastCommitIsFound) {
  const JsonValue none = JsonValue::empty_object();
  // The keyword score of each id that search_hybrid_with_subscores returns.
  const auto keyword_scores = [&](std::uint64_t k) {
    std::map<std::string, std::optional<float>> scores;
    for (const auto& [result, metadata] : search_hybrid_with_subscores(store_, at(0), "pelican", k, nullptr, {}, {})) {
      scores[result.id] = result.keyword_score;
    }
    return scores;
  };
  store_.set_with_text("near", at(0), "plain words", none);
  store_.set_with_text("far", at(9), "pelican", none);
  ASSERT_TRUE(store_.search_text("pelican", 5).empty());
  std::map<std::string, std::optional<float>> scores = keyword_scores(2);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_FALSE(scores["near"].has_value());
  EXPECT_TRUE(scores["far"].has_value());

  store_.set_with_text("later", at(8), "pelican pelican", none);
  ASSERT_EQ(search_hybrid(store_, at(9), "pelican", 3, nullptr, {}, {}).size(), 3u);
  // search_hybrid committed it, so search_text now finds it too.
  EXPECT_EQ(store_.search_text("pelican", 5).size(), 2u);
  scores = keyword_scores(3);
  EXPECT_TRUE(scores["later"].has_value());
  EXPECT_FALSE(scores["near"].has_value());
}

TEST_F(HybridSearch, AStoreWithoutEngineViewAnswersThroughItsOwnSearches) {
  // No record yet, so no engine and no view: the fallback path.
  ASSERT_EQ(store_.published_view(), nullptr);
  EXPECT_TRUE(search_hybrid(store_, at(0), "anything", 5, nullptr, {}, {}).empty());
  EXPECT_TRUE(search_hybrid_with_subscores(store_, at(0), "anything", 5, nullptr, {}, {}).empty());
}

}  // namespace
}  // namespace ruvonex::text::search::hybrid_search_test
