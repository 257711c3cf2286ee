/*
 * Checks the bounded top-N buffer first on hand-traced push sequences, then on ties between
 * addresses, and last against a full sort of random streams. The threshold is compared along with
 * the kept entries, since it shows when the buffer was cut and at which score. The random test has
 * to feed documents in increasing order, because the buffer drops an equal score without looking
 * at its document.
 */
#include "scrivel/collector/top_n_computer.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "scrivel/query/query.h"

namespace scrivel::collector {
namespace {

using query::DocAddress;
using Entry = ComparableDoc<std::uint32_t>;

TEST(TopNComputer, WorkedCases) {
  struct Case {
    const char* name;
    std::size_t top_n;
    std::vector<Entry> pushes;
    std::vector<Entry> sorted;
    std::optional<float> threshold;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With top_n 3 the buffer holds six, so the 7th push cuts first: 6, 5, 4 stay, 3 becomes the
  // threshold, then 7 goes in and the final cut removes 4. With top_n 0 it holds two, so the third
  // push cuts at 2. In the last case both cuts fall on a NaN, which leaves the threshold absent.
  const std::vector<Case> cases = {
      {"cut at the 7th push", 3, {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}}, {{7, 6}, {6, 5}, {5, 4}}, 3.0f},
      {"scores equal to the threshold are dropped",
       3,
       {{1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 14}, {6, 15}, {7, 16}, {3, 0}, {nan, 1}},
       {{7, 16}, {6, 15}, {5, 14}},
       3.0f},
      {"equal scores by document", 2, {{1, 4}, {1, 1}, {1, 3}}, {{1, 1}, {1, 3}}, std::nullopt},
      {"top 0", 0, {{1, 0}, {2, 1}, {3, 2}}, {}, 2.0f},
      {"fewer than top_n", 5, {{2, 7}, {9, 1}, {4, 3}}, {{9, 1}, {4, 3}, {2, 7}}, std::nullopt},
      // A NaN ranks below every number: kept only while there is room.
      {"NaN before a threshold", 2, {{nan, 0}, {1, 5}, {0.5f, 6}}, {{1, 5}, {0.5f, 6}}, std::nullopt},
      {"NaN never becomes the threshold", 1, {{nan, 0}, {nan, 1}, {0.5f, 2}, {0.25f, 3}}, {{0.5f, 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    TopNComputer<std::uint32_t> top(c.top_n);
    for (const Entry& e : c.pushes) top.push(e.sort_key, e.doc);
    EXPECT_EQ(top.threshold(), c.threshold) << c.name;
    const std::vector<Entry> got = std::move(top).into_sorted_vec();
    EXPECT_EQ(got, c.sorted) << c.name;
  }
}

TEST(TopNComputer, AddressesTieBySegmentThenDocument) {
  // Two entries fit without a cut, so the final selection alone decides: segment 0 wins although
  // its document number is higher.
  TopNComputer<DocAddress> top(1);
  top.push(1.0f, DocAddress{1, 0});
  top.push(1.0f, DocAddress{0, 9});
  const auto got = std::move(top).into_sorted_vec();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].doc, (DocAddress{0, 9}));
}

// Streams in increasing document order, as a segment's pruning loop and the
// merge of best-first lists deliver them, compared with a full sort.
TEST(TopNComputer, KeepsTheBestOfRandomStreams) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    // Sizes include 0 for both, and up to 79 entries against a buffer of at most 22 force repeated
    // cuts.
    const std::size_t top_n = rng() % 12;
    const std::size_t n = rng() % 80;
    std::vector<Entry> all;
    TopNComputer<std::uint32_t> top(top_n);
    std::uint32_t doc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Six possible scores make ties frequent, and about one entry in ten is NaN.
      const float score = rng() % 10 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(rng() % 6);
      // Strictly increasing, so an entry equal to the threshold ranks after the one cut there, and
      // dropping it agrees with the full sort.
      doc += 1 + static_cast<std::uint32_t>(rng() % 5);
      all.push_back({score, doc});
      top.push(score, doc);
    }
    std::sort(all.begin(), all.end(), ranks_before<std::uint32_t>);
    // NaN entries may have been dropped once a numeric threshold existed;
    // every numeric entry of the true top must be there, in order.
    const std::vector<Entry> got = std::move(top).into_sorted_vec();
    std::vector<Entry> expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(top_n, all.size())));
    ASSERT_LE(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // NaN sorts after every number, so the first one ends the part that must match.
      if (std::isnan(expected[i].sort_key)) break;
      ASSERT_LT(i, got.size());
      ASSERT_EQ(got[i].doc, expected[i].doc) << "round " << round << " rank " << i;
    }
  }
}

}  // namespace
}  // namespace scrivel::collector
