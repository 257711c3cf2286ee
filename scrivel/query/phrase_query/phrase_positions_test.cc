#include "scrivel/query/phrase_query/phrase_positions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace scrivel::query::phrase_query::phrase_positions_test {
namespace {

TEST(PhrasePositions, ExactJoins) {
  struct Case {
    Positions left, right, common;
  };
  const std::vector<Case> cases = {
      {{}, {1, 2}, {}},
      {{1, 2}, {}, {}},
      {{1, 3, 5}, {3, 5, 7}, {3, 5}},
      {{1, 2, 3}, {4, 5}, {}},
      {{0, 10, 20, 30}, {0, 5, 20, 31}, {0, 20}},
      // Tokens sharing a position: each match uses one value of each side.
      {{2, 2, 5}, {2, 5, 5}, {2, 5}},
      {{4, 4}, {4, 4}, {4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.left) + " / " + ::testing::PrintToString(c.right));
    EXPECT_EQ(intersection_count(c.left, c.right), c.common.size());
    EXPECT_EQ(intersection_exists(c.left, c.right), !c.common.empty());
    Positions left = c.left;
    EXPECT_EQ(intersection(left, c.right), c.common.size());
    EXPECT_EQ(left, c.common);
  }
}

TEST(PhrasePositions, SlopJoinsOfTwoLists) {
  struct Case {
    Positions left, right;
    std::uint32_t slop;
    bool exists;
    std::uint32_t count;
    Positions updated;  // left after the update-mode join
  };
  const std::vector<Case> cases = {
      {{}, {1}, 3, false, 0, {}},
      {{2}, {3}, 1, true, 1, {3}},
      {{2}, {4}, 1, false, 0, {}},
      // Distance counts both ways.
      {{5}, {4}, 1, true, 1, {4}},
      // The closest left position at or before the right one takes the pair,
      // so 1 and 2 yield one pair with 3.
      {{1, 2}, {3}, 2, true, 1, {3}},
      {{1, 2, 10}, {3, 11}, 2, true, 2, {3, 11}},
      {{0, 100}, {50}, 10, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.left) + " / " + ::testing::PrintToString(c.right));
    EXPECT_EQ(intersection_exists_with_slop(c.left, c.right, c.slop), c.exists);
    Positions left = c.left;
    EXPECT_EQ(intersection_count_with_slop(left, c.right, c.slop, false), c.count);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(intersection_count_with_slop(left, c.right, c.slop, true), c.count);
    EXPECT_EQ(left, c.updated);
  }
}

TEST(PhrasePositions, CarryingSlopJoin) {
  struct Case {
    Positions left;
    Slops left_slops;
    Positions right;
    std::uint32_t slop;
    std::uint32_t count;
    Positions new_left;
    Slops new_slops;
  };
  const std::vector<Case> cases = {
      // a x b c, phrase a b c, slop 1 (shifted positions): a 2, then b 3.
      {{2}, {}, {3}, 1, 1, {2, 3}, {1, 1}},
      // ... then c at 3: the candidate 3 with 1 spent matches at distance 0.
      {{2, 3}, {1, 1}, {3}, 1, 1, {3}, {1}},
      // a x b x c: c at 4 is one further away than the spent slop allows.
      {{2, 3}, {1, 1}, {4}, 1, 0, {}, {}},
      // The inner walk visits the left positions up to the right one; equal
      // neighbours merge and keep the smaller spent slop.
      {{1, 2}, {0, 2}, {2}, 3, 1, {1, 2}, {1, 0}},
      // Positions are recorded in visiting order, not sorted again.
      {{1, 2, 3}, {0, 2, 0}, {3}, 3, 1, {1, 2, 3, 2, 3}, {2, 1, 0, 3, 0}},
      // The right list runs out: remaining left positions within the slop of
      // its last entry survive.
      {{1, 2, 9}, {}, {1}, 1, 1, {1, 2}, {0, 1}},
      // The left list runs out: remaining right positions near its last entry.
      {{5}, {1}, {5, 6, 7}, 2, 1, {5, 6}, {1, 2}},
      {{}, {}, {1}, 5, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.left) + " / " + ::testing::PrintToString(c.right));
    Positions buffer;
    Slops slops_buffer;
    Positions left = c.left;
    Slops slops = c.left_slops;
    EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, c.right, c.slop, false, buffer, slops_buffer),
              c.count);
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(buffer.empty());
    intersection_count_with_carrying_slop(left, slops, c.right, c.slop, true, buffer, slops_buffer);
    EXPECT_EQ(left, c.new_left);
    EXPECT_EQ(slops, c.new_slops);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(slops_buffer.empty());
  }
}

TEST(PhrasePositions, SpentSlopIsNotTruncatedAndDistancesDoNotWrap) {
  constexpr std::uint32_t TOP = std::numeric_limits<std::uint32_t>::max();
  // A large slop carried through: 300 spent plus 1 exceeds a slop of 300.
  Positions left = {1000};
  Slops slops = {300};
  Positions buffer;
  Slops slops_buffer;
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, {1001}, 300, false, buffer, slops_buffer), 0u);
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, {1000}, 300, false, buffer, slops_buffer), 1u);
  // Positions at opposite ends of the range are far apart, whatever the
  // spent slop.
  left = {0};
  slops = {2};
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, {TOP}, 5, true, buffer, slops_buffer), 0u);
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace scrivel::query::phrase_query::phrase_positions_test
