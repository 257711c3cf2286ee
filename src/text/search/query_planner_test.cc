#include "src/text/search/query_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>

#include "src/base/base_testing.h"
#include "src/text/search/hybrid_filter.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::text::search::query_planner_test {
namespace {

using vector::store::RecordStore;
using vector::store::MetadataFilter;
using vector::store::SearchResult;
using vector::error::StoreError;
using vector::hnsw::SlotFilter;
using vector::hnsw::EngineSearchResult;
using vector::hnsw::VectorEngineView;
namespace metadata = vector::metadata;

using base::testing::error_of;
using types::JsonValue;

// Exhaustive squared-L2 search over every slot it was given, deleted or not,
// like an engine that still holds a deleted record's vector.
class FakeEngine final : public VectorEngineView {
 public:
  void add(std::uint32_t slot, std::vector<float> vector) { vectors_[slot] = std::move(vector); }
  std::size_t len() const override { return vectors_.size(); }
  std::size_t frozen_count() const override { return 0; }
  std::size_t mutable_len() const override { return vectors_.size(); }
  std::size_t segment_capacity() const override { return 1000; }
  std::size_t total_memory() const override { return 0; }
  std::vector<EngineSearchResult> search(std::span<const float> query, std::size_t k, std::size_t ef) const override {
    return search_with_filter(query, k, ef, [](std::uint32_t) { return true; });
  }
  std::vector<EngineSearchResult> search_with_filter(std::span<const float> query, std::size_t k, std::size_t ef,
                                                     const SlotFilter& filter) const override {
    asked_k = k;
    asked_ef = ef;
    std::vector<EngineSearchResult> hits;
    for (const auto& [slot, vector] : vectors_) {
      if (!filter(slot)) continue;
      float d = 0;
      for (std::size_t i = 0; i < vector.size(); ++i) d += (vector[i] - query[i]) * (vector[i] - query[i]);
      hits.push_back({slot, d});
    }
    std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.distance < b.distance; });
    if (hits.size() > k) hits.resize(k);
    return hits;
  }
  mutable std::size_t asked_k = 0;
  mutable std::size_t asked_ef = 0;

 private:
  std::map<std::uint32_t, std::vector<float>> vectors_;
};

// A fixed text ranking.
class FakeText final : public types::TextEngine {
 public:
  std::vector<types::TextSearchResult> search(std::string_view query, std::size_t limit) const override {
    asked_limit = limit;
    if (query == "bad") throw StoreError("Invalid query: bad");
    auto hits = ranking;
    if (hits.size() > limit) hits.resize(limit);
    return hits;
  }
  std::vector<types::TextSearchResult> ranking;
  mutable std::size_t asked_limit = 0;
};

class PlannerTest : public ::testing::Test {
 protected:
  void add(const std::string& id, std::vector<float> vector, std::optional<JsonValue> metadata) {
    const std::uint32_t slot = records.set(id, vector, metadata);
    engine.add(slot, vector);
    if (metadata) index.index_json(slot, *metadata);
  }
  void SetUp() override {
    // Nearest to (0, 0) first: a, b, c, d, gone.
    add("a", {0.1f, 0}, JsonValue::parse(R"({"kind": "x", "n": 1})"));
    add("b", {0.2f, 0}, JsonValue::parse(R"({"kind": "y", "n": 2})"));
    add("c", {0.3f, 0}, std::nullopt);
    add("d", {0.4f, 0}, JsonValue::parse(R"({"kind": "x", "n": 4})"));
    add("gone", {0.05f, 0}, JsonValue::parse(R"({"kind": "x"})"));
    records.delete_id("gone");  // its vector stays in the engine
    text.ranking = {{"d", 9.0f}, {"stale", 8.0f}, {"c", 7.0f}, {"b", 6.0f}, {"gone", 5.0f}};
  }
  QueryPlanner planner() const { return QueryPlanner{records, engine, &text, &index}; }

  RecordStore records;
  metadata::MetadataIndex index;
  FakeEngine engine;
  FakeText text;
  const std::vector<float> origin{0.0f, 0.0f};
};

float rrf(std::uint64_t rank) { return (1.0f / static_cast<float>(60 + rank)) * 0.5f; }

TEST_F(PlannerTest, FusesBothSidesWithoutAFilter) {
  const auto results = planner().search_hybrid_with_subscores(origin, "q", 3, {});
  EXPECT_EQ(engine.asked_k, 5u);   // 2k, capped at the engine's 5 vectors
  EXPECT_EQ(engine.asked_ef, 5u);  // 4k, likewise
  EXPECT_EQ(text.asked_limit, 6u);
  // Vector ranks (live only): a1 b2 c3 d4. Text ranks: d1 stale2 c3 b4 gone5.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first.id, "d");  // 4 + 1
  EXPECT_EQ(results[0].first.score, rrf(4) + rrf(1));
  EXPECT_EQ(results[0].first.keyword_score, 9.0f);
  EXPECT_NEAR(*results[0].first.semantic_score, 0.16f, 1e-6);
  EXPECT_EQ(results[0].second, JsonValue::parse(R"({"kind": "x", "n": 4})"));
  EXPECT_EQ(results[1].first.id, "b");  // 2 + 4 beats 3 + 3
  EXPECT_EQ(results[1].first.score, rrf(2) + rrf(4));
  EXPECT_EQ(results[2].first.id, "c");
  EXPECT_EQ(results[2].second, JsonValue::empty_object());  // no metadata

  // Deeper: a text hit without a live record comes with empty metadata
  // and no vector distance; the deleted record never comes from the vector side.
  const auto all = planner().search_hybrid(origin, "q", 10, {});
  std::map<std::string, const SearchResult*> by_id;
  for (const auto& r : all) by_id[r.id] = &r;
  ASSERT_TRUE(by_id.contains("stale"));
  EXPECT_EQ(by_id["stale"]->metadata, JsonValue::empty_object());
  EXPECT_EQ(by_id["stale"]->distance, rrf(2));
  ASSERT_TRUE(by_id.contains("gone"));
  EXPECT_EQ(by_id["gone"]->distance, rrf(5));  // text rank only
  EXPECT_EQ(by_id["a"]->distance, rrf(1));
  EXPECT_EQ(all.size(), 6u);
}

TEST_F(PlannerTest, FilterDropsRecordsWithoutMetadataOnBothSides) {
  struct Case {
    const char* name;
    MetadataFilter filter;
    std::vector<std::string> expected;  // best first
  };
  const Case cases[] = {
      // Answered by the metadata index as a bitmap (which still holds "gone").
      {"eq", MetadataFilter::Eq{"kind", JsonValue("x")}, {"d", "a"}},
      // Decided record by record; "c" has no metadata and fails even a
      // negation that an empty object would pass.
      {"ne", MetadataFilter::Ne{"kind", JsonValue("z")}, {"d", "b", "a"}},
      {"not", MetadataFilter::Not(MetadataFilter::Eq{"kind", JsonValue("y")}), {"d", "a"}},
      {"nothing", MetadataFilter::Eq{"kind", JsonValue("none")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = HybridParams{}.with_filter(c.filter);
    const auto results = planner().search_hybrid(origin, "q", 2, params);
    EXPECT_EQ(text.asked_limit, 8u);  // 4k
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.id);
    std::vector<std::string> expected = c.expected;
    if (expected.size() > 2) expected.resize(2);
    EXPECT_EQ(ids, expected);
  }
  // The exact fused score of "d" under the bitmap filter: vector ranks a1 d2,
  // text ranks d1.
  const auto eq =
      planner().search_hybrid(origin, "q", 2, HybridParams{}.with_filter(MetadataFilter::Eq{"kind", JsonValue("x")}));
  ASSERT_EQ(eq.size(), 2u);
  EXPECT_EQ(eq[0].distance, rrf(2) + rrf(1));
  EXPECT_EQ(engine.asked_k, 5u);  // 4k = 8, capped at the engine's 5
}

// Tombstoned records nearest the query fill the engine's first hits until
// compaction drops them; the hybrid ranking must be the one the compacted
// engine gives. Table: how many of the nearest records are deleted, so that
// the planner finds its live candidates at once, by widening, or only from
// the engine's whole list.
std::string record_id(std::uint32_t i) {
  std::string id = "r";
  id += std::to_string(i);
  return id;
}

TEST(PlannerTombstones, DeletedRecordsDoNotChangeTheRanking) {
  for (const std::uint32_t dead : {0u, 10u, 30u, 190u}) {
    SCOPED_TRACE(dead);
    RecordStore records;
    FakeEngine engine;     // still holds the deleted records' vectors
    FakeEngine compacted;  // holds the live ones only
    FakeText text;
    for (std::uint32_t i = 0; i < 200; ++i) {
      const std::vector<float> vector{0.01f * static_cast<float>(i), 0.0f};
      const std::string id = record_id(i);
      const std::uint32_t slot = records.set(id, vector, std::nullopt);
      engine.add(slot, vector);
      if (i < dead) {
        records.delete_id(id);
      } else {
        compacted.add(slot, vector);
      }
    }
    text.ranking = {{record_id(dead + 1), 1.0f}};
    const std::vector<float> origin{0.0f, 0.0f};
    const auto got = QueryPlanner{records, engine, &text, nullptr}.search_hybrid_with_subscores(origin, "q", 2, {});
    const auto want = QueryPlanner{records, compacted, &text, nullptr}.search_hybrid_with_subscores(origin, "q", 2, {});
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first.id, want[i].first.id);
      EXPECT_EQ(got[i].first.score, want[i].first.score);
      EXPECT_EQ(got[i].first.semantic_score, want[i].first.semantic_score);
    }
    // Vector ranks count live records only: the nearest live record is
    // first, the next one second.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first.id, record_id(dead + 1));
    EXPECT_EQ(got[0].first.score, rrf(2) + rrf(1));
    EXPECT_EQ(got[1].first.id, record_id(dead));
    EXPECT_EQ(got[1].first.score, rrf(1));
  }
}

TEST(HybridFilter, TextHitsKeepTheirOrderAndScores) {
  RecordStore records;
  records.set("p", {1.0f}, JsonValue::parse(R"({"t": 1})"));
  records.set("q", {1.0f}, std::nullopt);
  records.set("r", {1.0f}, JsonValue::parse(R"({"t": 1})"));
  const auto kept = filter_text_results_by_metadata(records, {{"r", 3.0f}, {"q", 2.5f}, {"missing", 2.0f}, {"p", 1.0f}},
                                                    MetadataFilter::Eq{"t", JsonValue(1.0)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "r");
  EXPECT_EQ(kept[0].score, 3.0f);
  EXPECT_EQ(kept[1].id, "p");
}

TEST_F(PlannerTest, ErrorsAndLimits) {
  EXPECT_EQ(error_of<StoreError>([&] {
              QueryPlanner{records, engine, nullptr, &index}.search_hybrid(origin, "q", 3, {});
            }),
            "Text search not enabled");
  EXPECT_EQ(error_of<StoreError>([&] { planner().search_hybrid(origin, "bad", 3, {}); }), "Invalid query: bad");

  // A k whose candidate counts overflow: they saturate, the engine is asked
  // for no more than it holds, and every candidate comes back once.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  HybridParams params;
  params.ef = huge;
  const auto all = planner().search_hybrid(origin, "q", huge, params);
  EXPECT_EQ(engine.asked_k, 5u);
  EXPECT_EQ(engine.asked_ef, 5u);
  EXPECT_EQ(text.asked_limit, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(all.size(), 6u);

  // An empty engine is not asked at all; the text ranking alone remains.
  FakeEngine empty;
  const auto text_only = QueryPlanner{records, empty, &text, &index}.search_hybrid_with_subscores(origin, "q", 2, {});
  ASSERT_EQ(text_only.size(), 2u);
  EXPECT_EQ(text_only[0].first.id, "d");
  EXPECT_FALSE(text_only[0].first.semantic_score.has_value());
  EXPECT_EQ(empty.asked_k, 0u);

  EXPECT_TRUE(planner().search_hybrid(origin, "q", 0, {}).empty());
}

}  // namespace
}  // namespace ruvonex::text::search::query_planner_test
