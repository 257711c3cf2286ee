/*
 * Tests the graph index through its public operations. Small graphs with hand-placed points pin
 * exact ids, link lists, distances and error texts, while larger clustered sets are judged by
 * recall against an exact search or by comparing two ways of computing the same thing. Nodes are
 * numbered in insertion order and their slots start out equal to those numbers, so an expected id
 * is also the vector's position in its input. Two tests share a model that rebuilds the insert
 * from smaller public steps; it must draw random levels in step with the index under test, or the
 * graphs drift apart.
 */
#include "src/vector/hnsw/index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>

#include "src/base/base_testing.h"
#include "src/vector/hnsw/data_testing.h"

namespace ruvonex::vector::hnsw::index::index_test {
namespace {

using testing::clustered;
using testing::exact_knn;
using testing::overlap;
using testing::spans;

// Fixes the exception type to HNSWError, so the tests have only the message text to compare.
std::string error_of(auto&& f) { return base::testing::error_of<HNSWError>(f); }

TEST(HNSWIndex, CreationValidatesParameters) {
  struct Case {
    HNSWParams params;
    Metric metric;
    bool sq8;
    std::size_t dims;
    const char* message;
  };
  HNSWParams ok;
  HNSWParams m0 = ok;
  m0.m = 0;
  // Zero is not below m = 0, so this row breaks the rule on M and not the one that ef_construction
  // must be at least M.
  m0.ef_construction = 0;
  HNSWParams low_ef = ok;
  // Relies on the default m being above 15; with a smaller default this row would be valid and the
  // expected message would not come.
  low_ef.ef_construction = 15;
  HNSWParams bad_ml = ok;
  // Ordered comparisons with NaN are false, so a check written as ml <= 0 would let NaN through.
  // The row demands the same refusal as for a value that is not positive.
  bad_ml.ml = NAN;
  HNSWParams no_levels = ok;
  no_levels.max_level = 0;
  const Case cases[] = {
      {m0, Metric::L2, false, 4, "Invalid parameters: M must be greater than 0"},
      {low_ef, Metric::L2, false, 4, "Invalid parameters: ef_construction must be >= M"},
      {bad_ml, Metric::L2, false, 4, "Invalid parameters: ml must be greater than 0"},
      {no_levels, Metric::L2, false, 4, "Invalid parameters: max_level must be greater than 0"},
      {ok, Metric::Cosine, true, 4,
       "Invalid parameters: SQ8 quantization only supports L2 distance function"},
      {ok, Metric::L2, true, 65536,
       "Invalid parameters: SQ8 quantization supports at most 65,535 dimensions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { HNSWIndex::create(c.dims, c.params, c.metric, c.sq8); }), c.message);
  }
  // The largest dimension count SQ8 accepts, one below the refused 65536 in the table.
  EXPECT_NO_THROW(HNSWIndex::create(65535, ok, Metric::L2, true));
}

TEST(HNSWIndex, RefusedVectorsChangeNothing) {
  HNSWIndex index = HNSWIndex::create(3, HNSWParams{}, Metric::L2, false);
  index.insert(std::vector<float>{1, 2, 3});
  // Taken after the valid insert and compared at the end. A refused vector that used up a random
  // draw would shift the levels of the nodes inserted after it, even though the node count looked
  // right.
  const std::uint64_t rng = index.rng_state();
  EXPECT_EQ(error_of([&] { index.insert(std::vector<float>{1, 2}); }),
            "Dimension mismatch: expected 3, got 2");
  EXPECT_EQ(error_of([&] { index.insert(std::vector<float>{1, NAN, 3}); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(error_of([&] { index.insert(std::vector<float>{1, INFINITY, 3}); }),
            "Vector contains invalid values (NaN or Infinity)");
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(index.rng_state(), rng);
}

TEST(HNSWIndex, FirstTwoInsertsLinkEachOther) {
  HNSWParams p;
  // Levels stay below max_level, so both nodes live on level 0 only and the lists checked below
  // are all the links there are.
  p.max_level = 1;
  HNSWIndex index = HNSWIndex::create(2, p, Metric::L2, false);
  EXPECT_EQ(index.insert(std::vector<float>{0, 0}), 0u);
  EXPECT_EQ(index.entry_point(), 0u);
  // The first node has nothing to link to; it only becomes the entry point.
  EXPECT_TRUE(index.storage().neighbors(0).empty());
  EXPECT_EQ(index.insert(std::vector<float>{1, 0}), 1u);
  // This link was written by the second insert, which adds itself to the list of the neighbour it
  // chose.
  EXPECT_EQ(index.storage().neighbors(0)[0], 1u);
  EXPECT_EQ(index.storage().neighbors(1)[0], 0u);
  EXPECT_EQ(index.storage().slot(1), 1u);
}

TEST(HNSWIndex, LevelsFollowTheSeed) {
  HNSWParams p;
  HNSWIndex a = HNSWIndex::create(1, p, Metric::L2, false);
  HNSWIndex b = HNSWIndex::create(1, p, Metric::L2, false);
  int above_zero = 0;
  for (int i = 0; i < 2000; ++i) {
    // Each call advances its own index's generator, so the two must be called equally often for
    // their sequences to stay comparable.
    const auto la = a.random_level();
    EXPECT_EQ(la, b.random_level());
    EXPECT_LT(la, p.max_level);
    above_zero += la > 0;
  }
  // P(level > 0) = 1/16 with ml = 1/ln 16.
  EXPECT_GT(above_zero, 60);
  // About 2000 / 16 = 125 draws should land above level 0, with a standard deviation near 11. The
  // bounds of 60 and 200 lie about six or more deviations away, so they catch a wrong distribution
  // and not ordinary spread.
  EXPECT_LT(above_zero, 200);
  p.max_level = 1;
  HNSWIndex flat = HNSWIndex::create(1, p, Metric::L2, false);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(flat.random_level(), 0u);
}

TEST(HNSWIndex, HeuristicFillsFromPrunedCandidates) {
  HNSWIndex index = HNSWIndex::create(1, HNSWParams{}, Metric::L2, false);
  // Gives node 0 at 0, node 1 at 10, node 2 at 10.5 and node 3 at 11. L2 comparison distances are
  // squared, hence 1, 2.25 and 4 from a query at 9.
  for (float x : {0.0f, 10.0f, 10.5f, 11.0f}) index.insert(std::vector<float>{x});
  // Query at 9: candidate 1 (d=1) is kept; 2 and 3 are closer to 1 than to the query.
  std::vector<std::pair<std::uint32_t, float>> c = {{1, 1.0f}, {2, 2.25f}, {3, 4.0f}};
  // Node 2 is 0.25 from node 1 but 2.25 from the query, and node 3 is 1 from node 1 but 4 from the
  // query, so both are pruned. Only one of three places is then taken, and the pruned ones fill
  // the rest, nearest first.
  EXPECT_EQ(index.select_neighbors_heuristic_with_distances(c, 3),
            (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(index.select_neighbors_heuristic_with_distances(c, 2),
            (std::vector<std::uint32_t>{1, 2}));
  // Node 0 is 81 from the query but 100 from node 1, so it is kept on merit. With m = 2 it takes
  // the second place although the pruned node 2 is far nearer: pruned candidates get only places
  // left over at the end.
  c.push_back({0, 81.0f});
  EXPECT_EQ(index.select_neighbors_heuristic_with_distances(c, 2),
            (std::vector<std::uint32_t>{1, 0}));
}

// Five kept neighbours along five axes; a later candidate lies on the axis of
// exactly one of them, which alone rejects it, and the last one on an axis of
// its own is kept. Kept neighbours are compared in groups, the last one
// padded, so the rejecting one sits once early and once last in its group.
TEST(HNSWIndex, HeuristicTestsEveryKeptNeighbour) {
  auto on_axis = [](std::size_t axis, float r) {
    std::vector<float> v(8, 0.0f);
    v[axis] = r;
    return v;
  };
  for (const std::size_t rejecting_axis : {1u, 4u}) {
    for (const Metric metric : {Metric::L2, Metric::Cosine}) {
      SCOPED_TRACE(::testing::Message() << "axis " << rejecting_axis << " "
                                      << ruvonex::types::metric_name(metric));
      HNSWIndex index = HNSWIndex::create(8, HNSWParams{}, metric, false);
      // Vectors on different axes are orthogonal. Under L2 from the origin, node 1 is 1.0201 away
      // but 2.0201 from node 0, so it is kept, and the same holds for the other pairs. Under
      // cosine two axes are 1 apart, while the diagonal query is about 0.65 from each.
      for (std::size_t a = 0; a < 5; ++a) index.insert(on_axis(a, 1.0f + 0.01f * static_cast<float>(a)));
      // On axis 1 this node is 2.25 from the origin but (1.5 - 1.01) squared = 0.2401 from node 1,
      // and more than 2.25 from the other four. Under cosine it points the same way as the kept
      // node on its axis. So just one comparison can reject it.
      index.insert(on_axis(rejecting_axis, 1.5f));  // node 5
      index.insert(on_axis(5, 1.6f));               // node 6
      // Nearest first from the query: by radius under L2, all equal under
      // cosine from the diagonal.
      const std::vector<float> query(8, metric == Metric::L2 ? 0.0f : 1.0f);
      std::vector<std::pair<std::uint32_t, float>> candidates;
      for (std::uint32_t n = 0; n < 7; ++n) candidates.emplace_back(n, index.distance_cmp(query, n));
      // Seven candidates for six places, of which exactly six pass on merit, so the rejected node
      // 5 cannot come back as filler. If the rejecting neighbour were skipped, node 5 would take
      // the last place instead of node 6.
      EXPECT_EQ(index.select_neighbors_heuristic_with_distances(candidates, 6),
                (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 6}));
    }
  }
}

// The heuristics' node-to-node distances, one at a time and four at a time,
// eight at a time, are the metric's kernels bit for bit, including the NaN of a zero vector
// under cosine.
TEST(HNSWIndex, PairDistancesAreTheKernelsBitForBit) {
  // 37 is not a multiple of 4, 8 or 16, so a kernel that works in such blocks must also handle a
  // remainder.
  auto base = clustered(40, 37, 11);
  base[7].assign(37, 0.0f);
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(ruvonex::types::metric_name(metric));
    HNSWIndex index = HNSWIndex::create(37, HNSWParams{}, metric, false);
    for (const auto& v : base) index.insert(v);
    // distances_cmp8 may be called only when this holds, so the test stops here rather than go on
    // without it.
    ASSERT_TRUE(index.batched_distances());
    // Compares bit patterns because == would call two NaNs different and would call 0 and -0
    // equal.
    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    std::vector<std::uint32_t> ids(base.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    for (std::uint32_t a = 0; a < base.size(); ++a) {
      for (std::uint32_t b = 0; b < base.size(); ++b) {
        const float want = ruvonex::types::distance_for_comparison(metric, base[a].data(), base[b].data(), 37);
        ASSERT_EQ(bits(index.distance_between_cmp(a, b)), bits(want)) << a << " " << b;
        ASSERT_EQ(bits(index.distance_cmp1(base[a].data(), index.self_dot_of(a), b)), bits(want))
            << a << " " << b;
      }
      // The 40 ids split into five groups of eight with none left over, so the eight-pair form
      // also covers each node.
      for (std::size_t i = 0; i + 8 <= ids.size(); i += 8) {
        float out[8];
        index.distances_cmp8(base[a].data(), index.self_dot_of(a), ids.data() + i, out);
        for (std::size_t j = 0; j < 8; ++j) {
          const float want = ruvonex::types::distance_for_comparison(metric, base[a].data(),
                                                                     base[i + j].data(), 37);
          ASSERT_EQ(bits(out[j]), bits(want)) << a << " " << i + j;
        }
      }
    }
  }
}

// The insert written out step by step through the public operations: store
// the node, descend, search each level, choose, link back and choose a full
// list again from the neighbour's side. The index's own insert must build the
// same lists in the same order.
void expect_insert_follows_step_by_step_definition(const std::vector<std::vector<float>>& base,
                                                   std::size_t dim, const HNSWParams& params) {
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(ruvonex::types::metric_name(metric));
    HNSWIndex index = HNSWIndex::create(dim, params, metric, false);
    // Same parameters and so the same seed as index. One random_level call per node here matches
    // the one draw inside insert, which keeps the levels of both graphs equal.
    HNSWIndex model = HNSWIndex::create(dim, params, metric, false);
    NodeStorage& st = model.storage_mut();
    // Nodes are written straight into the storage, which does not go through the model's own
    // insert, so the entry point is tracked here.
    std::optional<std::uint32_t> entry;
    for (const auto& v : base) {
      index.insert(v);
      const std::uint32_t node = st.allocate_node();
      const std::uint8_t level = model.random_level();
      st.set_vector(node, v);
      st.set_slot(node, node);
      st.set_level(node, level);
      // Must come before the linking loop, which writes neighbour lists at these levels.
      if (level > 0) st.allocate_upper_levels(node, level);
      if (!entry) {
        entry = node;
        continue;
      }
      std::vector<std::uint32_t> entry_list{*entry};
      // Descends with a single best node through the levels above the new node's own. With the
      // entry at level 3 and the node at level 1 it searches levels 3 and 2; with the node at or
      // above the entry's level it does nothing.
      for (int lc = st.level(*entry); lc > level; --lc) {
        const auto w = model.search_layer_for_construction(v, entry_list, 1, static_cast<std::uint8_t>(lc));
        entry_list.clear();
        for (const auto& p : w) entry_list.push_back(p.first);
      }
      // The counter is signed because the loop ends by falling to -1; with an unsigned type lc >=
      // 0 would always hold.
      for (int lc = level; lc >= 0; --lc) {
        const auto w = model.search_layer_for_construction(v, entry_list, params.ef_construction,
                                                           static_cast<std::uint8_t>(lc));
        const std::size_t m = params.m_for_level(static_cast<std::size_t>(lc));
        const auto selected = model.select_neighbors_heuristic_with_distances(w, m);
        st.set_neighbors_at_level(node, static_cast<std::size_t>(lc), selected);
        // The new node is appended first and the list is trimmed only when it exceeds the limit. A
        // full list of 4 under a limit of 4 becomes five candidates, of which at most four stay.
        // The new node may be the one dropped, which leaves a link in one direction only.
        for (const std::uint32_t nb : selected) {
          auto list = st.neighbors_at_level_cow(nb, static_cast<std::size_t>(lc)).to_vector();
          if (std::find(list.begin(), list.end(), node) != list.end()) continue;
          list.push_back(node);
          if (list.size() > m) {
            // The choice is made from the neighbour's position, so its own vector serves as the
            // query, not the vector being inserted.
            list = model.select_neighbors_heuristic(nb, list, m, static_cast<std::uint8_t>(lc),
                                                    {st.vector(nb), dim});
          }
          st.set_neighbors_at_level(nb, static_cast<std::size_t>(lc), list);
        }
        entry_list.clear();
        // The level below starts from everything found here, not just from the selected
        // neighbours.
        for (const auto& p : w) entry_list.push_back(p.first);
      }
      // Replaced only after linking, so the node never starts a search from itself, and only by a
      // strictly higher level, so the older entry stays on a tie.
      if (level > st.level(*entry)) entry = node;
    }
    ASSERT_EQ(index.entry_point(), entry);
    for (std::uint32_t n = 0; n < base.size(); ++n) {
      for (std::size_t lc = 0; lc <= st.level(n); ++lc) {
        ASSERT_EQ(index.storage().neighbors_at_level_cow(n, lc).to_vector(),
                  st.neighbors_at_level_cow(n, lc).to_vector())
            << "node " << n << " level " << lc;
      }
    }
  }
}

TEST(HNSWIndex, InsertBuildsTheGraphOfItsStepByStepDefinition) {
  HNSWParams params;
  // Short lists fill up quickly among 400 nodes, so neighbours often have to choose their lists
  // again.
  params.m = 4;
  params.ef_construction = 12;
  expect_insert_follows_step_by_step_definition(clustered(400, 24, 5, 4), 24, params);
}

// Lists chosen again many times over, with equal distances (copies of
// earlier vectors, so that one nearest-first order is not the only one) and
// a zero vector (whose cosine distances are NaN): a re-selection that takes
// what an earlier one found as known must still choose as the definition.
TEST(HNSWIndex, InsertFollowsTheDefinitionThroughRepeatedReselection) {
  auto base = clustered(900, 16, 3, 9);
  // Node 7 copies node 2 and node 14 copies node 4. Node 21 copies node 7, itself already a copy
  // of node 2, so some vectors occur more than twice. The source i / 3 always lies before i and is
  // final by then.
  for (std::size_t i = 7; i < base.size(); i += 7) base[i] = base[i / 3];
  // 450 is not a multiple of 7, so this overwrites no copy, and the sources above stay below 300,
  // so the zero vector is not duplicated.
  base[450].assign(16, 0.0f);
  HNSWParams params;
  // Lists longer than 16 ids, where std::sort no longer keeps equal
  // distances in the order it found them.
  params.m = 10;
  params.ef_construction = 24;
  expect_insert_follows_step_by_step_definition(base, 16, params);
}

TEST(HNSWIndex, SearchValidation) {
  HNSWIndex empty = HNSWIndex::create(3, HNSWParams{}, Metric::Cosine, false);
  std::vector<float> q = {1, 0, 0};
  // The index is empty, yet bad parameters still throw. The checks on k, ef and the query must
  // therefore come before the shortcut that returns no hits.
  EXPECT_EQ(error_of([&] { empty.search(q, 0, 5); }),
            "Invalid search parameters: k=0, ef=5. Requirements: k > 0, ef >= k");
  EXPECT_EQ(error_of([&] { empty.search(q, 10, 5); }),
            "Invalid search parameters: k=10, ef=5. Requirements: k > 0, ef >= k");
  EXPECT_TRUE(empty.search(q, 10, 10).empty());
  EXPECT_EQ(error_of([&] { empty.search(std::vector<float>{1, 0}, 1, 1); }),
            "Dimension mismatch: expected 3, got 2");
  // A zero query is refused under cosine, while a stored zero vector is accepted, as the next test
  // shows.
  EXPECT_EQ(error_of([&] { empty.search(std::vector<float>{0, 0, 0}, 1, 1); }),
            "Invalid parameters: Cosine query vector must have non-zero norm");
}

TEST(HNSWIndex, ZeroVectorUnderCosineSortsLast) {
  HNSWIndex index = HNSWIndex::create(2, HNSWParams{}, Metric::Cosine, false);
  index.insert(std::vector<float>{0, 0});
  index.insert(std::vector<float>{1, 1});
  index.insert(std::vector<float>{1, 0});
  // The cosine similarity of the query is about 0.995 with node 2 and 0.77 with node 1, and
  // undefined with the zero vector of node 0. Since k exceeds the three nodes, the NaN hit is
  // returned too, in last place.
  auto hits = index.search(std::vector<float>{1, 0.1f}, 5, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, 2u);
  EXPECT_TRUE(std::isnan(hits[2].distance));
}

TEST(HNSWIndex, L2ReportsRootsAndExactZero) {
  HNSWIndex index = HNSWIndex::create(2, HNSWParams{}, Metric::L2, false);
  index.insert(std::vector<float>{3, 4});
  index.insert(std::vector<float>{0, 0});
  auto hits = index.search(std::vector<float>{3, 4}, 5, 10);
  ASSERT_EQ(hits.size(), 2u);  // k above the node count returns every node once
  EXPECT_EQ(hits[0].distance, 0.0f);
  // The squared distance is 9 + 16 = 25 and the reported one its root. Both are exact in float, so
  // plain equality is fine.
  EXPECT_EQ(hits[1].distance, 5.0f);
}

class RecallTest : public ::testing::TestWithParam<Metric> {};

// Averages the overlap between the ten exact nearest and the ids a search returns. Hits are
// matched by slot, which works only while slots equal positions in base. The query set must not be
// empty, or the mean is 0 / 0.
double mean_recall(const auto& search, const std::vector<std::vector<float>>& base,
                   const std::vector<std::vector<float>>& queries, Metric metric) {
  double total = 0;
  for (const auto& q : queries) {
    std::vector<std::uint32_t> found;
    for (const auto& h : search(q)) found.push_back(h.id);
    total += overlap(found, exact_knn(base, q, 10, metric));
  }
  return total / static_cast<double>(queries.size());
}

TEST_P(RecallTest, SequentialAndParallelBuildsFindTheNearest) {
  const Metric metric = GetParam();
  auto base = clustered(3000, 24, 11);
  auto queries = clustered(50, 24, 12);
  HNSWParams p;
  p.ef_construction = 64;
  HNSWIndex seq = HNSWIndex::create(24, p, metric, false);
  for (const auto& v : base) seq.insert(v);
  // The build borrows the vectors through spans, so base must stay alive and unmoved until it
  // returns.
  HNSWIndex par = HNSWIndex::build_parallel_from_refs(24, p, metric, false, spans(base));
  for (HNSWIndex* index : {&seq, &par}) {
    const double r = mean_recall([&](const auto& q) { return index->search(q, 10, 100); }, base,
                                 queries, metric);
    // A graph whose links are wrong stays far below these floors.
    EXPECT_GE(r, metric == Metric::InnerProduct ? 0.7 : 0.85)
        << (index == &seq ? "sequential" : "parallel") << " " << r;
    for (std::uint32_t n = 0; n < index->len(); ++n) {
      auto l0 = index->storage().neighbors(n);
      // Level 0 lists may hold up to twice m, lists on higher levels only m. No node may list
      // itself, which would waste a place in a bounded list.
      ASSERT_LE(l0.size(), 2 * p.m);
      EXPECT_EQ(std::count(l0.begin(), l0.end(), n), 0);
      for (std::size_t l = 1; l <= index->storage().level(n); ++l) {
        EXPECT_LE(index->storage().neighbors_at_level_cow(n, l).size(), p.m);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, RecallTest,
                         ::testing::Values(Metric::L2, Metric::Cosine, Metric::InnerProduct));

TEST(HNSWIndex, Sq8GraphsKeepRecall) {
  auto base = clustered(1000, 32, 21);
  auto queries = clustered(30, 32, 22);
  HNSWParams p;
  p.ef_construction = 64;
  // Three ways to an SQ8 graph: single inserts, a parallel build with the default construction
  // setting, and a build that explicitly asks for quantized construction.
  HNSWIndex inserted = HNSWIndex::create(32, p, Metric::L2, true);
  for (const auto& v : base) inserted.insert(v);
  HNSWIndex built = HNSWIndex::build_parallel_from_refs(32, p, Metric::L2, true, spans(base));
  HNSWParams quantized = p;
  quantized.use_quantized_construction = true;
  HNSWIndex batch = HNSWIndex::build_parallel_from_refs(32, quantized, Metric::L2, true, spans(base));
  for (HNSWIndex* index : {&inserted, &built, &batch}) {
    EXPECT_TRUE(index->storage().sq8_trained());
    const double r = mean_recall([&](const auto& q) { return index->search(q, 10, 100); }, base,
                                 queries, Metric::L2);
    // Recall is measured against exact neighbours of the original floats, so the floor leaves room
    // for the loss through quantization.
    EXPECT_GE(r, 0.8) << r;
  }
}

// Distances from one node prepared once equal the pair distances bit for bit
// under SQ8, with its parameters trained (300 vectors) and not yet (100),
// and in full precision; a node that is not there fails as the pair would.
TEST(HNSWIndex, DistancesFromANodeAreThePairDistances) {
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  struct Case {
    bool sq8;
    std::size_t count;
  };
  for (const Case c : {Case{true, 300}, Case{true, 100}, Case{false, 100}}) {
    SCOPED_TRACE(std::to_string(c.sq8) + " " + std::to_string(c.count));
    HNSWIndex index = HNSWIndex::create(16, HNSWParams{}, Metric::L2, c.sq8);
    for (const auto& v : clustered(c.count, 16, 31)) index.insert(v);
    // Training happens once 256 vectors are in, so 300 gives a trained index and 100 one without
    // parameters. Without SQ8 there is nothing to train.
    EXPECT_EQ(index.storage().sq8_trained(), c.sq8 && c.count >= 256);
    for (std::uint32_t a = 0; a < c.count; a += 7) {
      const auto from = index.distances_from_cmp(a);
      for (std::uint32_t b = 0; b < c.count; ++b) {
        ASSERT_EQ(bits(from(b)), bits(index.distance_between_cmp(a, b))) << a << " " << b;
      }
    }
    const auto missing = static_cast<std::uint32_t>(c.count + 5);
    // Creating the object and calling it sit in one lambda, so the message is compared whether the
    // missing node is noticed at creation or at the first call.
    EXPECT_EQ(error_of([&] { index.distance_between_cmp(missing, 0); }),
              error_of([&] { index.distances_from_cmp(missing)(0); }));
    EXPECT_EQ(error_of([&] { index.distance_between_cmp(0, missing); }),
              error_of([&] { index.distances_from_cmp(0)(missing); }));
  }
}

TEST(HNSWIndex, ParallelBuildEdgeCases) {
  HNSWParams p;
  HNSWIndex empty = HNSWIndex::build_parallel_from_refs(4, p, Metric::L2, false, {});
  EXPECT_FALSE(empty.entry_point().has_value());
  // An empty build draws no levels, so the generator still holds the seed.
  EXPECT_EQ(empty.rng_state(), p.seed);
  std::vector<std::vector<float>> one = {{1, 2, 3, 4}};
  HNSWIndex single = HNSWIndex::build_parallel_from_refs(4, p, Metric::L2, false, spans(one));
  EXPECT_EQ(single.entry_point(), 0u);
  EXPECT_TRUE(single.storage().neighbors(0).empty());
  // Two faulty vectors, of which the earlier decides the error: first the NaN at position 1, then,
  // once that is repaired, the short vector at position 2.
  std::vector<std::vector<float>> bad = {{1, 2, 3, 4}, {NAN, 0, 0, 0}, {1, 2}};
  EXPECT_EQ(error_of([&] { HNSWIndex::build_parallel_from_refs(4, p, Metric::L2, false, spans(bad)); }),
            "Vector contains invalid values (NaN or Infinity)");
  bad[1] = {0, 0, 0, 0};
  EXPECT_EQ(error_of([&] { HNSWIndex::build_parallel_from_refs(4, p, Metric::L2, false, spans(bad)); }),
            "Dimension mismatch: expected 4, got 2");
  EXPECT_EQ(error_of([&] { HNSWIndex::build_parallel_from_refs(4, p, Metric::Cosine, true, spans(one)); }),
            "Invalid parameters: SQ8 quantization only supports L2 distance function");
  // At most 512 vectors are inserted on one thread: the build repeats exactly.
  auto small = clustered(400, 8, 5);
  HNSWIndex x = HNSWIndex::build_parallel_from_refs(8, p, Metric::L2, false, spans(small));
  HNSWIndex y = HNSWIndex::build_parallel_from_refs(8, p, Metric::L2, false, spans(small));
  EXPECT_EQ(x.entry_point(), y.entry_point());
  for (std::uint32_t n = 0; n < 400; ++n) {
    auto a = x.storage().neighbors(n), b = y.storage().neighbors(n);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    // A set drops repeats, so equal sizes mean that no neighbour is listed twice.
    EXPECT_EQ(std::set<std::uint32_t>(a.begin(), a.end()).size(), a.size());
  }
}

TEST(HNSWIndex, BatchInsertOnAnEmptySq8Index) {
  HNSWParams p;
  p.use_quantized_construction = true;
  HNSWIndex index = HNSWIndex::new_with_sq8(8, p, Metric::L2);
  EXPECT_TRUE(index.batch_insert({}).empty());
  EXPECT_FALSE(index.entry_point().has_value());
  auto vs = clustered(100, 8, 9);
  std::vector<std::vector<float>> bad = vs;
  // The fault sits in the last vector, so a length of 0 afterwards shows that the 99 good ones
  // before it were not left behind.
  bad.back().pop_back();
  EXPECT_THROW(index.batch_insert(bad), HNSWError);
  EXPECT_EQ(index.len(), 0u);
  auto ids = index.batch_insert(vs);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_FALSE(index.storage().sq8_trained());  // fewer than 256 vectors
  auto first = index.storage().neighbors(0);
  // A batch stores its vectors before linking them, so node 0 is linked when the others already
  // exist. It must still not become its own neighbour.
  EXPECT_EQ(std::count(first.begin(), first.end(), 0u), 0);
  auto hits = index.search(vs[42], 1, 10);
  EXPECT_EQ(hits[0].id, 42u);
}

TEST(HNSWIndex, ReorderKeepsSearchResults) {
  auto base = clustered(1500, 16, 31);
  HNSWIndex index = HNSWIndex::build_parallel_from_refs(16, HNSWParams{}, Metric::L2, false, spans(base));
  auto queries = clustered(20, 16, 32);
  std::vector<std::vector<SearchResult>> before;
  for (const auto& q : queries) before.push_back(index.search(q, 10, 50));
  // Read before the reordering, which renumbers the nodes and moves the entry point to 0.
  const auto old_entry = *index.entry_point();
  auto mapping = index.optimize_cache_locality();
  EXPECT_EQ(mapping[old_entry], 0u);
  EXPECT_EQ(index.entry_point(), 0u);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto after = index.search(queries[i], 10, 50);
    ASSERT_EQ(after.size(), before[i].size());
    for (std::size_t j = 0; j < after.size(); ++j) {
      // Hits carry slot fields, which stay with their vectors when nodes are renumbered, so ids
      // can be compared directly without the mapping. Node ids would differ.
      EXPECT_EQ(after[j].id, before[i][j].id);
      EXPECT_EQ(after[j].distance, before[i][j].distance);
    }
  }
  HNSWIndex empty = HNSWIndex::create(16, HNSWParams{}, Metric::L2, false);
  // Without an entry point the breadth-first walk has nowhere to start.
  EXPECT_THROW(empty.optimize_cache_locality(), HNSWError);
}

TEST(HNSWIndex, SearchWithinAFilterPredicateIsRefused) {
  auto base = clustered(1100, 2, 41);
  HNSWIndex index = HNSWIndex::build_parallel_from_refs(2, HNSWParams{}, Metric::L2, false, spans(base));
  std::vector<float> q = {0, 0};
  // Selective enough for the graph-filtered mode, which calls the predicate
  // while the thread's workset is lent out.
  auto nested = [&](std::uint32_t slot) { return slot % 10 == 0 && !index.search(q, 1, 1).empty(); };
  // The && stops before the inner search unless the slot is divisible by 10. The first such slot
  // makes the inner search throw inside the predicate, and the error must pass out through the
  // outer search.
  EXPECT_THROW(index.search_with_filter(q, 1, 1, nested), HNSWError);
  EXPECT_EQ(index.search(q, 1, 1).size(), 1u);  // the workset was given back
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::index::index_test
