#include "src/vector/hnsw/layer_search.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "src/vector/hnsw/data_testing.h"

namespace ruvonex::vector::hnsw::index::detail::layer_search_test {
namespace {

TEST(VisitedList, MarkUnvisitedKeepsFirstSightingsInOrder) {
  // Random lists with repeats, over several generations, against a set.
  std::mt19937 rng(7);
  VisitedList visited;
  visited.reserve_ids(50);
  for (int generation = 0; generation < 5; ++generation) {
    visited.clear();
    std::set<std::uint32_t> model;
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint32_t> ids(rng() % 40);
      for (auto& id : ids) id = rng() % 50;
      std::vector<std::uint32_t> expected;
      for (std::uint32_t id : ids) {
        if (model.insert(id).second) expected.push_back(id);
      }
      std::vector<std::uint32_t> out(ids.size() + 1, 0xFFFF'FFFFu);
      const std::size_t count = visited.mark_unvisited(ids, out.data());
      ASSERT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + count), expected);
      for (std::uint32_t id : ids) EXPECT_TRUE(visited.contains(id));
    }
  }
}

// Every way of marking, over many clears, against a set, for both visited
// sets: sparse searches that clear only the words they touched, dense ones
// past the point where a clear wipes every word, and ids beyond the reserved
// bound that grow the set.
template <class Visited>
void expect_marking_agrees_with_a_set(Visited visited = Visited()) {
  std::mt19937 rng(11);
  visited.reserve_ids(1000);
  for (int search = 0; search < 60; ++search) {
    visited.clear();
    std::set<std::uint32_t> model;
    // Up to 1000 marks over 1000 ids: from a few words to every one of them.
    const std::uint32_t bound = search % 10 == 9 ? 1500 : 1000;
    const int marks = static_cast<int>(rng() % 1000);
    for (int i = 0; i < marks; ++i) {
      const std::uint32_t id = rng() % bound;
      switch (rng() % 3) {
        case 0:
          EXPECT_EQ(visited.try_insert(id), model.insert(id).second);
          break;
        case 1:
          visited.insert(id);
          model.insert(id);
          break;
        default: {
          if (id >= 1000) break;  // mark_unvisited needs the reserved bound
          const std::uint32_t ids[2] = {id, id};
          std::uint32_t out[2];
          const std::size_t fresh = model.insert(id).second ? 1 : 0;
          ASSERT_EQ(visited.mark_unvisited(ids, out), fresh);
        }
      }
    }
    for (std::uint32_t id = 0; id < 1600; ++id) {
      ASSERT_EQ(visited.contains(id), model.count(id) == 1) << "search " << search << " id " << id;
    }
  }
}

TEST(VisitedSets, EveryMarkingAgreesWithASetAcrossClears) {
  expect_marking_agrees_with_a_set<VisitedBits>();
  expect_marking_agrees_with_a_set<VisitedList>();
  // Stamps 30 clears short of the wrap: the searches run across it.
  constexpr auto LAST = std::numeric_limits<VisitedList::Stamp>::max();
  expect_marking_agrees_with_a_set(VisitedList(static_cast<VisitedList::Stamp>(LAST - 30)));
}

// The stamps of a search as many clears back as there are generations carry
// the generation that comes round again after the wrap: the wrap must have
// wiped them.
TEST(VisitedList, MarksFromBeforeTheWrapReadUnvisited) {
  VisitedList visited;
  visited.reserve_ids(100);
  visited.clear();
  for (const std::uint32_t id : {3u, 50u, 99u}) visited.insert(id);
  for (std::size_t i = 0; i < std::numeric_limits<VisitedList::Stamp>::max(); ++i) visited.clear();
  for (std::uint32_t id = 0; id < 100; ++id) ASSERT_FALSE(visited.contains(id)) << id;
  EXPECT_TRUE(visited.try_insert(50));
}

TEST(ScoreByGroup, ScoresEveryIdOnceInOrderWithPaddedLastGroup) {
  for (std::size_t count : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 33u}) {
    std::vector<std::uint32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::uint32_t>(100 + i);
    std::vector<std::uint32_t> scored;
    std::vector<std::pair<std::size_t, float>> used;
    score_by_group<16>(
        ids.data(), count,
        [&](const std::uint32_t* group, float* out) {
          for (int j = 0; j < 16; ++j) {
            scored.push_back(group[j]);
            out[j] = static_cast<float>(group[j]);
          }
        },
        [&](std::size_t i, float d) { used.emplace_back(i, d); });
    ASSERT_EQ(used.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(used[i].first, i);
      EXPECT_EQ(used[i].second, static_cast<float>(ids[i]));
    }
    // Whole groups only; padding repeats the last id.
    EXPECT_EQ(scored.size(), (count + 15) / 16 * 16);
    for (std::size_t i = count; i < scored.size(); ++i) EXPECT_EQ(scored[i], ids.back());
  }
}

// The grouped distances of the search loop against one node at a time, bit
// for bit, for every metric and mode, with a zero vector among the nodes.
template <class D>
void expect_groups_match_single(bool exact) {
  for (std::size_t dim : {3u, 16u, 100u, 131u}) {
    auto vectors = testing::gaussian(40, dim, static_cast<unsigned>(dim));
    std::fill(vectors[5].begin(), vectors[5].end(), 0.0f);
    NodeStorage storage = NodeStorage::create(dim, 8, 4);
    for (const auto& v : vectors) storage.set_vector(storage.allocate_node(), v);
    const std::vector<float> query = testing::gaussian(1, dim, 99)[0];
    std::vector<float> scratch(dim);
    const DistanceContext<D> ctx(query, exact, nullptr, storage, scratch.data());
    ASSERT_TRUE(ctx.batched());
    std::vector<std::uint32_t> ids(16);
    for (std::size_t first = 0; first + 16 <= vectors.size(); first += 3) {
      for (std::size_t j = 0; j < 16; ++j) ids[j] = static_cast<std::uint32_t>((first + 5 * j) % vectors.size());
      float by16[16], by8[16];
      ctx.compute16(ids.data(), by16);
      ctx.compute8(ids.data(), by8);
      ctx.compute8(ids.data() + 8, by8 + 8);
      for (std::size_t j = 0; j < 16; ++j) {
        const std::uint32_t single = std::bit_cast<std::uint32_t>(ctx.compute(ids[j]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(by16[j]), single) << "dim " << dim << " node " << ids[j];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(by8[j]), single) << "dim " << dim << " node " << ids[j];
      }
    }
  }
}

TEST(DistanceContext, GroupsOfEightAndSixteenEqualSingleDistances) {
  expect_groups_match_single<types::L2>(false);
  expect_groups_match_single<types::L2>(true);
  expect_groups_match_single<types::Cosine>(false);
  expect_groups_match_single<types::NegDot>(false);
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::index::detail::layer_search_test
