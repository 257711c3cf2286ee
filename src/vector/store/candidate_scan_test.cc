// The candidate scan against a model that scores each candidate with the
// single-pair kernels and sorts stably in slot order: same slots, same
// distance bits, ties kept in slot order.
#include "src/vector/store/candidate_scan.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/distance/distance.h"
#include "src/vector/store/result_order.h"

namespace ruvonex::vector::store::candidate_scan_test {
namespace {

using types::Metric;
using Hit = std::pair<std::size_t, float>;

constexpr std::size_t DIMS = 19;  // not a multiple of any SIMD width

float model_distance(Metric metric, const std::vector<float>& q, const std::vector<float>& v) {
  const std::size_t n = q.size();
  switch (metric) {
    case Metric::Cosine:
      return distance::cosine_precomputed_from_dots(distance::dot_product(q.data(), v.data(), n),
                                                    std::sqrt(distance::norm_squared(q.data(), n)),
                                                    distance::norm_squared(v.data(), n));
    case Metric::InnerProduct:
      return -distance::dot_product(q.data(), v.data(), n);
    case Metric::L2:
      break;
  }
  return std::sqrt(distance::l2_distance_squared(q.data(), v.data(), n));
}

// A table whose slot 0 holds a record without a vector (stored before the
// dimension was fixed), slot 5 a zero vector (NaN under cosine), and every
// slot from 20 on a copy of one of four vectors, so that whole runs of
// candidates tie.
struct Table {
  RecordStore records;
  std::vector<std::vector<float>> vectors;  // empty for slot 0

  explicit Table(std::size_t count) {
    std::mt19937 rng(5);
    std::normal_distribution<float> value(0.0f, 1.0f);
    vectors.resize(count);
    for (std::size_t slot = 0; slot < count; ++slot) {
      if (slot != 0) {
        vectors[slot].resize(DIMS);
        if (slot >= 24) {
          vectors[slot] = vectors[20 + slot % 4];
        } else if (slot != 5) {
          for (float& x : vectors[slot]) x = value(rng);
        }
      }
      std::string id = "r";
      id += std::to_string(slot);
      records.set(std::move(id), vectors[slot], std::nullopt);
    }
  }
};

// The model's ranking of the whole list: a stable sort in slot order, so
// its first k are the model's k nearest for every k.
std::vector<Hit> model_ranking(const Table& table, Metric metric, const std::vector<float>& q,
                               const std::vector<std::uint32_t>& list) {
  std::vector<std::uint32_t> ascending = list;
  std::sort(ascending.begin(), ascending.end());
  std::vector<Hit> model;
  for (std::uint32_t slot : ascending) {
    if (slot < table.vectors.size() && !table.vectors[slot].empty()) {
      model.emplace_back(slot, model_distance(metric, q, table.vectors[slot]));
    }
  }
  sort_by_distance_and_cut(model, model.size(), [](const Hit& h) { return h.second; });
  return model;
}

// The scan's k nearest of the list against the first k of the model's
// ranking, slot and distance bits rank by rank.
void expect_ranked_hits(const Table& table, Metric metric, const std::vector<float>& q,
                        const std::vector<std::uint32_t>& list, std::size_t k, const std::vector<Hit>& ranking,
                        const std::string& what) {
  const std::size_t expected = std::min(k, ranking.size());
  const std::vector<Hit> found = scan_candidates(table.records, metric, q, list, k);
  ASSERT_EQ(found.size(), expected) << what;
  const auto same = [&](std::size_t i) {
    return found[i].first == ranking[i].first &&
           std::bit_cast<std::uint32_t>(found[i].second) == std::bit_cast<std::uint32_t>(ranking[i].second);
  };
  std::size_t i = 0;
  while (i < expected && same(i)) ++i;
  // Ranks are reported one by one from the first that differs.
  for (; i < expected; ++i) {
    EXPECT_EQ(found[i].first, ranking[i].first) << what << " rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(found[i].second), std::bit_cast<std::uint32_t>(ranking[i].second))
        << what << " rank " << i;
  }
}

// The scan's k nearest of the list against the model. The model ranks ties
// by slot, whatever the list's order.
void expect_model_hits(const Table& table, Metric metric, const std::vector<float>& q,
                       const std::vector<std::uint32_t>& list, std::size_t k, const std::string& what) {
  expect_ranked_hits(table, metric, q, list, k, model_ranking(table, metric, q, list), what);
}

std::string case_name(Metric metric, std::size_t list, std::size_t k) {
  std::string what = "metric ";
  what += std::to_string(static_cast<int>(metric));
  what += " list ";
  what += std::to_string(list);
  what += " k ";
  what += std::to_string(k);
  return what;
}

TEST(CandidateScan, MatchesSingleKernelModelWithTiesInSlotOrder) {
  Table table(300);
  std::mt19937 rng(9);
  std::normal_distribution<float> value(0.0f, 1.0f);
  // Every slot, every third slot, a short list, and lists with slots that
  // hold no vector or lie beyond the table.
  std::vector<std::vector<std::uint32_t>> lists(4);
  for (std::uint32_t slot = 0; slot < 300; ++slot) {
    lists[0].push_back(slot);
    if (slot % 3 == 0) lists[1].push_back(slot);
  }
  lists[2] = {0, 5, 7};
  lists[3] = {1, 2, 3, 4, 5, 6, 20, 24, 28, 299, 300, 4000};
  // Up to ANY_ORDER_MAX_K hits the lists may come in any order: the same
  // lists shuffled, and one reversed, rank ties by slot all the same.
  std::vector<std::vector<std::uint32_t>> shuffled(lists.begin(), lists.end());
  for (std::vector<std::uint32_t>& list : shuffled) std::shuffle(list.begin(), list.end(), rng);
  shuffled.emplace_back(lists[0].rbegin(), lists[0].rend());
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    std::vector<float> q(DIMS);
    for (float& x : q) x = value(rng);
    for (std::size_t list = 0; list < lists.size(); ++list) {
      for (std::size_t k : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{400}}) {
        expect_model_hits(table, metric, q, lists[list], k, case_name(metric, list, k));
      }
    }
    for (std::size_t list = 0; list < shuffled.size(); ++list) {
      for (std::size_t k : {std::size_t{1}, std::size_t{10}, ANY_ORDER_MAX_K}) {
        expect_model_hits(table, metric, q, shuffled[list], k, case_name(metric, list, k) + " shuffled");
      }
    }
  }
}

// Large candidate sets are shared out among the crew's threads, or the
// pool's within a batch. Nearly every slot ties with thousands of others,
// spread over every part, so the merge must rank ties by slot across the
// parts as one pass does; with one thread the same lists are scanned in one
// pass.
TEST(CandidateScan, LargeSetsGiveTheSameHitsOnAnyNumberOfThreads) {
  constexpr std::uint32_t COUNT = 20'000;
  Table table(COUNT);
  std::vector<std::vector<std::uint32_t>> lists(3);
  for (std::uint32_t slot = 0; slot < COUNT; ++slot) {
    lists[0].push_back(slot);
    if (slot % 2 == 1) lists[1].push_back(slot);
  }
  // A list whose last slots lie beyond the table: one part scores nothing.
  lists[2] = lists[1];
  for (std::uint32_t slot = COUNT; slot < COUNT + 5'000; ++slot) lists[2].push_back(slot);
  std::mt19937 rng(13);
  // Shuffled, for a k that lets the slots come in any order: the parts then
  // hold slots from all over the table, and the merge still ranks by slot.
  lists.push_back(lists[0]);
  std::shuffle(lists.back().begin(), lists.back().end(), rng);
  const std::size_t any_order = lists.size() - 1;
  std::normal_distribution<float> value(0.0f, 1.0f);
  // One query per metric for every number of threads, and the model's
  // ranking of each list against it worked out once.
  const Metric metrics[] = {Metric::L2, Metric::Cosine, Metric::InnerProduct};
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<std::vector<Hit>>> rankings;
  for (Metric metric : metrics) {
    std::vector<float>& q = queries.emplace_back(DIMS);
    for (float& x : q) x = value(rng);
    std::vector<std::vector<Hit>>& ranked = rankings.emplace_back();
    for (const std::vector<std::uint32_t>& list : lists) ranked.push_back(model_ranking(table, metric, q, list));
  }
  for (int threads : {1, 3, 8}) {
    for (bool pool_only : {false, true}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      std::optional<PoolOnlyScans> batch;
      if (pool_only) batch.emplace();
      for (std::size_t m = 0; m < std::size(metrics); ++m) {
        for (std::size_t list = 0; list < lists.size(); ++list) {
          for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{6'000}}) {
            if (list == any_order && k > ANY_ORDER_MAX_K) continue;
            expect_ranked_hits(table, metrics[m], queries[m], lists[list], k, rankings[m][list],
                               case_name(metrics[m], list, k) + " threads " + std::to_string(threads) +
                                   (pool_only ? " pool" : " crew"));
          }
        }
      }
    });
    }
  }
}

TEST(CandidateScan, QueryOfAnotherLengthFindsNothing) {
  Table table(12);
  const std::vector<std::uint32_t> slots = {1, 2, 3};
  EXPECT_TRUE(scan_candidates(table.records, Metric::L2, std::vector<float>(DIMS + 1, 1.0f), slots, 2)
                  .empty());
}

TEST(CandidateScan, CandidateSlotsListTheBitmapInOrder) {
  types::RoaringBitmap bitmap;
  for (std::uint32_t slot : {70'000u, 3u, 65'536u, 0u, 9u}) bitmap.add(slot);
  const std::span<const std::uint32_t> slots = candidate_slots(bitmap);
  EXPECT_EQ(std::vector<std::uint32_t>(slots.begin(), slots.end()),
            (std::vector<std::uint32_t>{0, 3, 9, 65'536, 70'000}));
  EXPECT_TRUE(candidate_slots(types::RoaringBitmap()).empty());
}

}  // namespace
}  // namespace ruvonex::vector::store::candidate_scan_test
