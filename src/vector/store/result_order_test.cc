/*
 * Checks the hit-list orders by giving each distance its slot number, so the order of tied hits
 * shows in the result. Small hand-written lists pin ties, signed zeros and NaN. Random lists from
 * fixed seeds are then compared with a full stable sort, over list sizes and k chosen to reach the
 * different branches of select_nearest and NearestK.
 */
#include "src/vector/store/result_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace ruvonex::vector::store::result_order_test {
namespace {

using Hit = std::pair<std::uint32_t, float>;  // (slot, distance)

float hit_distance(const Hit& hit) { return hit.second; }

// Dropping the distances lets lists that hold a NaN be compared, since a NaN never equals itself
// under ==.
std::vector<std::uint32_t> slots(const std::vector<Hit>& hits) {
  std::vector<std::uint32_t> out;
  for (const Hit& hit : hits) out.push_back(hit.first);
  return out;
}

TEST(TotalOrder, RunsFromNegativeNanToPositiveNan) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float ascending[] = {-nan, -inf, -std::numeric_limits<float>::max(), -1.0f,
                             -std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f,
                             std::numeric_limits<float>::denorm_min(), 1.0f,
                             std::numeric_limits<float>::max(), inf, nan};
  ASSERT_TRUE(std::signbit(ascending[0]) && std::isnan(ascending[0]));
  // Neighbours are enough: the order compares integer keys, so it is transitive.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(total_order_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(total_order_less(ascending[i + 1], ascending[i])) << i;
  }
  // Equal keys are not less than each other, which the standard sorts require of a comparison even
  // for NaN.
  EXPECT_FALSE(total_order_less(nan, nan));
}

TEST(SelectNearest, FewHitsKeepSlotOrderForEqualDistances) {
  std::vector<Hit> hits{{0, 0.5f}, {1, 0.1f}, {2, 0.1f}, {3, 0.7f}};
  select_nearest(hits, 2, hit_distance);
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{1, 2}));
}

TEST(SelectNearest, PositiveNanComesLastAndIsCutFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Hit> hits{{0, nan}, {1, 2.0f}, {2, 1.0f}};
  select_nearest(hits, 3, hit_distance);
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{2, 1, 0}));
  // The list is filled again because select_nearest reorders and cuts it in place.
  hits = {{0, nan}, {1, 2.0f}, {2, 1.0f}};
  select_nearest(hits, 2, hit_distance);
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{2, 1}));
}

TEST(SelectNearest, ManyHitsGiveTheKNearestInOrder) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  // With k = 2, 8 hits give (8 - 1) / 4 = 1 and are sorted whole, while 9 give 2 and go through
  // the selection first.
  for (std::size_t n : {0u, 1u, 8u, 9u, 100u}) {
    for (std::size_t k : {0u, 1u, 2u, 5u, 200u}) {
      std::vector<Hit> hits;
      for (std::uint32_t slot = 0; slot < n; ++slot) hits.emplace_back(slot, uniform(rng));
      std::vector<Hit> expected = hits;
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Hit& a, const Hit& b) { return a.second < b.second; });
      // The min keeps resize from growing the list with zeroed hits when k exceeds n.
      expected.resize(std::min(k, n));
      select_nearest(hits, k, hit_distance);
      EXPECT_EQ(hits, expected) << "n=" << n << " k=" << k;
    }
  }
}

TEST(SortByDistanceAndCut, IsStableAndOrdersSignedZeros) {
  std::vector<Hit> hits{{0, 0.0f}, {1, -0.0f}, {2, 0.3f}, {3, 0.0f}, {4, -0.0f}};
  sort_by_distance_and_cut(hits, 4, hit_distance);
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{1, 4, 0, 3}));
}

// NearestK against a stable sort of every hit: random distances drawn from
// a few values (so ties straddle the k-th place), with ±0, ±∞ and both NaNs
// among them; equal distances keep the order offered. k of at most 32 and
// above it hold the hits in the two ways NearestK has.
TEST(NearestK, KeepsWhatAStableSortKeeps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {-nan, -inf, -1.0f, -0.0f, 0.0f, 0.25f, 0.5f, inf, nan};
  std::mt19937 rng(5);
  for (std::size_t n : {0u, 1u, 7u, 40u, 300u}) {
    // At k = 0 offer() must return before it looks for a farthest hit, as none is held; 400
    // exceeds every n, so nothing is cut.
    for (std::size_t k : {0u, 1u, 3u, 10u, 32u, 33u, 400u}) {
      std::vector<Hit> hits;
      for (std::uint32_t slot = 0; slot < n; ++slot) {
        hits.emplace_back(slot, values[rng() % std::size(values)]);
      }
      std::vector<Hit> expected = hits;
      // select_nearest can't serve as the reference here, because its selection may keep any of
      // the hits tied at the cut.
      sort_by_distance_and_cut(expected, k, hit_distance);
      NearestK<Hit, decltype(&hit_distance)> nearest(k, &hit_distance);
      for (const Hit& hit : hits) nearest.offer(hit);
      const std::vector<Hit> kept = nearest.take();
      // Stops here on a mismatch, since the loop below indexes both lists by one size.
      ASSERT_EQ(kept.size(), expected.size()) << "n=" << n << " k=" << k;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        // Only slots are compared: a kept NaN distance would fail an equality check against
        // itself.
        EXPECT_EQ(kept[i].first, expected[i].first) << "n=" << n << " k=" << k << " rank " << i;
      }
    }
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::result_order_test
