#include "src/vector/hnsw/parallel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "src/vector/hnsw/data_testing.h"

namespace ruvonex::vector::hnsw::index::parallel_test {
namespace {

using testing::clustered;
using testing::spans;

// On one worker the parallel phase inserts its nodes in order, each seeing
// every earlier node ready, so it must give exactly the graph of inserting
// all of them one after another: the two phases search and choose
// neighbours alike.
TEST(ParallelBuild, OneWorkerGivesTheSequentialGraph) {
  constexpr std::size_t N = 1500;
  auto base = clustered(N, 8, 31, 6);
  // Repeated vectors give equal distances, whose order the two builds must
  // also settle alike.
  for (std::size_t i = 0; i < 40; ++i) base[N - 1 - i] = base[i];
  HNSWParams p;
  p.m = 4;  // short lists: many overflows, so the final prune decides much
  p.ef_construction = 32;
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(ruvonex::types::metric_name(metric));
    const HNSWIndex sequential = parallel::build(8, p, metric, false, spans(base), N);
    tbb::task_arena one_worker(1);
    const HNSWIndex parallel =
        one_worker.execute([&] { return parallel::build(8, p, metric, false, spans(base)); });
    ASSERT_EQ(parallel.len(), N);
    EXPECT_EQ(parallel.entry_point(), sequential.entry_point());
    std::size_t differing = 0;
    for (std::uint32_t n = 0; n < N; ++n) {
      ASSERT_EQ(parallel.storage().level(n), sequential.storage().level(n));
      for (std::size_t l = 0; l <= sequential.storage().level(n); ++l) {
        differing += parallel.storage().neighbors_at_level_cow(n, l).to_vector() !=
                     sequential.storage().neighbors_at_level_cow(n, l).to_vector();
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

// Points on a sphere around a centre that is everyone's nearest neighbour:
// the centre's level-0 list takes a link from nearly every node, so during
// the build it fills its inline room, every overflow tier and its whole
// capacity again and again. Every list read back must hold real nodes.
TEST(ParallelBuild, AHubListGrowsThroughEveryTier) {
  constexpr std::size_t N = 3000, D = 8;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> base(N, std::vector<float>(D, 0.0f));
  for (std::size_t i = 1; i < N; ++i) {
    float norm = 0.0f;
    for (float& x : base[i]) {
      x = normal(rng);
      norm += x * x;
    }
    for (float& x : base[i]) x /= std::sqrt(norm);
  }
  HNSWParams p;
  p.m = 16;
  p.ef_construction = 40;
  for (const std::size_t seed_nodes : {N, parallel::SEED_NODES}) {
    SCOPED_TRACE(seed_nodes);
    const HNSWIndex index = parallel::build(D, p, Metric::L2, false, spans(base), seed_nodes);
    ASSERT_EQ(index.len(), N);
    for (std::uint32_t n = 0; n < N; ++n) {
      const auto list = index.storage().neighbors(n);
      ASSERT_LE(list.size(), 2 * p.m);
      for (const std::uint32_t id : list) {
        ASSERT_LT(id, N);
        ASSERT_NE(id, n);
      }
      if (seed_nodes == N) {
        EXPECT_EQ(std::set<std::uint32_t>(list.begin(), list.end()).size(), list.size()) << n;
      }
    }
    EXPECT_EQ(index.storage().neighbors(0).size(), 2 * p.m);
    std::size_t found = 0;
    for (std::uint32_t n = 0; n < N; n += 7) found += index.search(base[n], 1, 64).at(0).id == n;
    EXPECT_EQ(found, (N + 6) / 7);
  }
}

// The build keeps the head of each level-0 list in the level-0 room of the
// node's record, for every m: a room shorter than the inline ids, one that
// covers them all, and one longer. The finished records hold their final
// lists with zeros past the count, and the graph finds every node.
TEST(ParallelBuild, ListsKeptInTheRecordsEndAsTheFinalLists) {
  constexpr std::size_t N = 2500, D = 8;
  const auto base = clustered(N, D, 17, 5);
  for (const std::size_t m : {std::size_t{4}, std::size_t{16}, std::size_t{40}}) {
    SCOPED_TRACE(m);
    HNSWParams p;
    p.m = m;
    p.ef_construction = 48;
    const HNSWIndex index = parallel::build(D, p, Metric::L2, false, spans(base));
    const auto& storage = index.storage();
    ASSERT_EQ(index.len(), N);
    for (std::uint32_t n = 0; n < N; ++n) {
      const auto list = storage.neighbors(n);
      ASSERT_LE(list.size(), storage.max_neighbors());
      for (const std::uint32_t id : list) ASSERT_LT(id, N);
      const auto* room = reinterpret_cast<const std::uint32_t*>(storage.node_ptr(n) +
                                                                 node_storage::NodeStorage::NEIGHBORS_OFFSET);
      for (std::size_t i = list.size(); i < storage.max_neighbors(); ++i) ASSERT_EQ(room[i], 0u) << n;
    }
    std::size_t found = 0;
    for (std::uint32_t n = 0; n < N; n += 5) found += index.search(base[n], 1, 64).at(0).id == n;
    EXPECT_GE(found, (N / 5) * 9 / 10);
  }
}

// A digest of every list of the graph, in order, with each node's level and
// the entry point.
std::uint64_t graph_digest(const HNSWIndex& index) {
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 1099511628211ULL;
    }
  };
  mix(index.entry_point().value_or(~0u));
  for (std::uint32_t n = 0; n < index.len(); ++n) {
    const std::size_t level = index.storage().level(n);
    mix(level);
    for (std::size_t l = 0; l <= level; ++l) {
      const auto list = index.storage().neighbors_at_level_cow(n, l).to_vector();
      mix(list.size());
      for (const std::uint32_t id : list) mix(id);
    }
  }
  return h;
}

// The graph built on one worker is fixed by the vectors and parameters:
// work on the builder's speed must leave every list, and its order, as it
// was. The digests were taken from the builder before that work; a change
// that is meant to alter the graph must say so and renew them.
TEST(ParallelBuild, OneWorkerGraphIsUnchanged) {
  constexpr std::size_t N = 4000, D = 37;
  const auto base = clustered(N, D, 5, 12);
  HNSWParams p;
  p.ef_construction = 64;
  const struct {
    Metric metric;
    std::uint64_t digest;
  } cases[] = {
      {Metric::L2, 6846357833516075363ULL},
      {Metric::Cosine, 10148747857741058981ULL},
      {Metric::InnerProduct, 13283115244909138743ULL},
  };
  tbb::task_arena one_worker(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(ruvonex::types::metric_name(c.metric));
    const HNSWIndex index = one_worker.execute([&] { return parallel::build(D, p, c.metric, false, spans(base)); });
    EXPECT_EQ(graph_digest(index), c.digest);
  }
}

// The searches order their candidates by distance with NaN above every
// number, then by node id. Zero vectors give NaN distances under cosine,
// repeated vectors equal distances (0 under L2): a search that ordered
// either otherwise would build another graph. The digests were taken from
// the builder before its searches changed how they hold candidates.
TEST(ParallelBuild, OneWorkerGraphOfZeroAndRepeatedVectorsIsUnchanged) {
  constexpr std::size_t N = 1500, D = 12;
  auto base = clustered(N, D, 23, 6);
  for (std::size_t i = 0; i < 60; ++i) base[N - 1 - i] = base[3 * i];
  for (std::size_t i = 100; i < N; i += 97) std::fill(base[i].begin(), base[i].end(), 0.0f);
  HNSWParams p;
  p.m = 6;
  p.ef_construction = 40;
  const struct {
    Metric metric;
    std::uint64_t digest;
  } cases[] = {
      {Metric::L2, 8863478745228141527ULL},
      {Metric::Cosine, 7418886638238095970ULL},
      {Metric::InnerProduct, 4831097111538072816ULL},
  };
  tbb::task_arena one_worker(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(ruvonex::types::metric_name(c.metric));
    const HNSWIndex index = one_worker.execute([&] { return parallel::build(D, p, c.metric, false, spans(base)); });
    EXPECT_EQ(graph_digest(index), c.digest);
  }
}

// A building thread's visited stamps wrap after a few hundred searches and
// are wiped then: builds on one fresh thread, one after another, run past
// many wraps, and every one must give the first one's graph (a wrap that left the
// generation equal to the wiped stamps would hide every node from the
// searches after it; stamps kept from before the wrap are tested with the
// visited set itself).
TEST(ParallelBuild, BuildsPastTheVisitedStampWrapGiveOneGraph) {
  constexpr std::size_t N = 800, D = 8;
  const auto base = clustered(N, D, 9, 4);
  HNSWParams p;
  p.m = 6;
  p.ef_construction = 24;
  // Every node but the first takes at least one search: the builds together
  // take more than 65,535 (past the wrap of 16-bit stamps too).
  constexpr std::size_t BUILDS = 65535 / (N - 1) + 2;
  std::vector<std::uint64_t> digests;
  std::thread([&] {
    for (std::size_t b = 0; b < BUILDS; ++b) {
      digests.push_back(graph_digest(parallel::build(D, p, Metric::L2, false, spans(base), N)));
    }
  }).join();
  ASSERT_EQ(digests.size(), BUILDS);
  for (std::size_t b = 1; b < BUILDS; ++b) EXPECT_EQ(digests[b], digests[0]) << "build " << b;
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::index::parallel_test
