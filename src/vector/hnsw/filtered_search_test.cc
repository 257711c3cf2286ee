#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <tbb/task_arena.h>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/data_testing.h"

namespace ruvonex::vector::hnsw::index::filtered_search_test {
namespace {

using testing::clustered;
using testing::exact_knn;
using testing::overlap;
using testing::spans;

TEST(FilteredSearch, SelectivityIsSampledAtEvenlySpacedNodes) {
  auto base = clustered(250, 4, 1);
  HNSWIndex index = HNSWIndex::build_parallel_from_refs(4, HNSWParams{}, Metric::L2, false, spans(base));
  std::set<std::uint32_t> asked;
  const float s = index.estimate_selectivity([&](std::uint32_t n) {
    asked.insert(n);
    return n < 100;
  });
  EXPECT_EQ(asked.size(), 100u);
  EXPECT_EQ(*asked.rbegin(), 198u);
  EXPECT_EQ(s, 0.5f);
  HNSWIndex empty = HNSWIndex::create(4, HNSWParams{}, Metric::L2, false);
  EXPECT_EQ(empty.estimate_selectivity([](std::uint32_t) { return false; }), 1.0f);
}

TEST(FilteredSearch, EmptyIndexNeverAsksThePredicate) {
  HNSWIndex empty = HNSWIndex::create(4, HNSWParams{}, Metric::L2, false);
  bool asked = false;
  auto hits = empty.search_with_filter(std::vector<float>{1, 2, 3, 4}, 5, 10, [&](std::uint32_t) {
    asked = true;
    return true;
  });
  EXPECT_TRUE(hits.empty());
  EXPECT_FALSE(asked);
  EXPECT_THROW(empty.search_with_filter(std::vector<float>{1, 2, 3, 4}, 0, 10,
                                        [](std::uint32_t) { return true; }),
               HNSWError);
}

// Every selectivity, in both modes: only matching slots, nearest first, never
// fewer than k when k matches exist, and recall against exact filtered search.
TEST(FilteredSearch, ReturnsOnlyMatchesAndEnoughOfThem) {
  const std::size_t n = 4000, d = 16, k = 10;
  auto base = clustered(n, d, 3);
  auto queries = clustered(30, d, 4);
  // Built on one worker so that the graph, and with it the recall below, is the
  // same on every run; the thread schedule of a wider build changes the graph.
  tbb::task_arena one_worker(1);
  HNSWIndex index = one_worker.execute(
      [&] { return HNSWIndex::build_parallel_from_refs(d, HNSWParams{}, Metric::L2, false, spans(base)); });
  // Slots are remapped so that the predicate sees values other than node ids.
  std::vector<std::uint32_t> slots(n);
  for (std::uint32_t i = 0; i < n; ++i) slots[i] = 1000000 + i;
  index.remap_slots(slots);
  for (std::uint32_t modulus : {2u, 10u, 100u, 1000u, 4001u}) {
    auto matches = [&](std::uint32_t slot) { return (slot - 1000000) % modulus == 3; };
    double recall = 0;
    for (const auto& q : queries) {
      auto hits = index.search_with_filter(q, k, 128, matches);
      const auto truth = exact_knn(base, q, k, Metric::L2,
                                   [&](std::uint32_t i) { return matches(1000000 + i); });
      EXPECT_EQ(hits.size(), std::min(k, truth.size())) << "modulus " << modulus;
      std::vector<std::uint32_t> found;
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_TRUE(matches(hits[i].id));
        if (i > 0) {
          EXPECT_LE(hits[i - 1].distance, hits[i].distance);
        }
        found.push_back(hits[i].id - 1000000);
      }
      EXPECT_EQ(std::set<std::uint32_t>(found.begin(), found.end()).size(), found.size());
      recall += overlap(found, truth);
    }
    EXPECT_GE(recall / static_cast<double>(queries.size()), 0.85) << "modulus " << modulus;
  }
}

TEST(FilteredSearch, NoMatchGivesNothingInBothModes) {
  for (std::size_t n : {800u, 1500u}) {
    auto base = clustered(n, 8, 6);
    HNSWIndex index = HNSWIndex::build_parallel_from_refs(8, HNSWParams{}, Metric::L2, false, spans(base));
    EXPECT_TRUE(index.search_with_filter(base[0], 5, 20, [](std::uint32_t) { return false; }).empty());
  }
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::index::filtered_search_test
