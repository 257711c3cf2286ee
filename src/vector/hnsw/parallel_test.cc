#include "src/vector/hnsw/parallel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "src/vector/hnsw/test_data.h"

namespace ruvonex::vector::hnsw::index {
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

}  // namespace
}  // namespace ruvonex::vector::hnsw::index
