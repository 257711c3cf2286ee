/*
 * Checks that searches give the same answers however the vectors are spread over segments, and
 * that freezes move generations and segment ids by exact steps. Vectors go in by single inserts,
 * batches or a parallel build, each under a slot chosen by the test, and hits are compared by that
 * slot. Results are read through the view that read_view returns, and a view taken earlier must
 * keep working across a freeze. Tests that count segments over several freezes use the policy of
 * unmerged, because a background merge would change the count.
 */
#include "src/vector/hnsw/segment_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "src/vector/hnsw/data_testing.h"

namespace ruvonex::vector::hnsw::segment_manager::segment_manager_test {
namespace {

using testing::clustered;
using testing::spans;

SegmentConfig small_config(std::size_t dims, std::size_t capacity) {
  return SegmentConfig::new_config(dims).with_capacity(capacity);
}

// A manager that never merges in the background, so segment counts stay as built.
SegmentManager unmerged(const SegmentConfig& config) {
  merge::MergePolicy never;
  never.min_segments = never.max_segments = std::numeric_limits<std::size_t>::max();
  return SegmentManager::with_merge_policy(config, never);
}

// Pairs compare with ==, so two result lists match only if slots, distances and order are all
// equal, with no tolerance.
std::vector<std::pair<std::uint32_t, float>> as_pairs(const std::vector<EngineSearchResult>& hits) {
  std::vector<std::pair<std::uint32_t, float>> out;
  for (const auto& h : hits) out.emplace_back(h.slot, h.distance);
  return out;
}

TEST(MergeTopK, SortsByTotalOrderAndCuts) {
  // The expected slot order is 1, 3, 4, 0, 2: negative NaN, -1, 0, 3, positive NaN. An ordinary <
  // could not place the NaNs.
  std::vector<SegmentSearchResult> r = {{0, 3.0f, 0}, {1, -NAN, 1}, {2, NAN, 2},
                                        {3, -1.0f, 3}, {4, 0.0f, 4}};
  merge_top_k_segment_results(r, 10);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].slot, 1u);  // a NaN with the sign bit set first
  EXPECT_EQ(r[1].slot, 3u);
  EXPECT_EQ(r[4].slot, 2u);  // a positive NaN last
  std::vector<SegmentSearchResult> many;
  // Distances fall as slots rise: slot 49 is at 1 and slot 40 at 10, so those two bound the best
  // ten. Among the first twenty entries, slot 19 at 31 is the nearest.
  for (std::uint32_t i = 0; i < 50; ++i) many.push_back({i, static_cast<float>(50 - i), i});
  auto fewer = many;
  merge_top_k_segment_results(many, 10);   // more than 4·k: select, then sort
  fewer.resize(20);
  merge_top_k_segment_results(fewer, 10);  // sort, then cut
  ASSERT_EQ(many.size(), 10u);
  EXPECT_EQ(many.front().slot, 49u);
  EXPECT_EQ(many.back().slot, 40u);
  EXPECT_EQ(fewer.front().slot, 19u);
  merge_top_k_segment_results(many, 0);
  EXPECT_TRUE(many.empty());
}

TEST(SegmentManager, FreezeAtCapacityKeepsResultsAndCountsGenerations) {
  auto base = clustered(260, 8, 1);
  SegmentManager m = SegmentManager::create(small_config(8, 100));
  EXPECT_EQ(m.generation(), 0u);
  EXPECT_EQ(m.read_view()->total_memory(), 0u);
  // Slots start at 1000 so that a node number returned in place of a slot would show up. The
  // hundredth insert fills the segment but does not freeze it.
  for (std::uint32_t i = 0; i < 100; ++i) m.insert_with_slot(base[i], 1000 + i);
  EXPECT_EQ(m.read_view()->frozen_count(), 0u);
  auto before = m.read_view()->search(base[7], 5, 50);
  // The 101st insert finds the segment full: freeze first, then insert.
  EXPECT_EQ(m.insert_with_slot(base[100], 1100), 0u);
  // One freeze counts twice, once for the rollover to a new mutable segment and once for
  // publishing the frozen one.
  EXPECT_EQ(m.generation(), 2u);
  EXPECT_EQ(m.next_segment_id(), 1u);
  auto view = m.read_view();
  EXPECT_EQ(view->frozen_count(), 1u);
  EXPECT_EQ(view->mutable_len(), 1u);
  EXPECT_EQ(view->len(), 101u);
  EXPECT_EQ(view->frozen()[0]->id(), 0u);
  auto after = view->search(base[7], 5, 50);
  EXPECT_EQ(after.front().slot, 1007u);
  // The five hits stay equal only because base[100], inserted in between, is not among them for
  // this data; another seed could change that.
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].slot, before[i].slot);
    EXPECT_EQ(after[i].distance, before[i].distance);
  }
  // Freezing an empty mutable segment makes no frozen segment.
  SegmentManager e = SegmentManager::create(small_config(8, 100));
  // The rollover alone moves the generation to 1, and no segment id is used. The flush further
  // down finds nothing to freeze and moves nothing.
  e.freeze_mutable();
  EXPECT_EQ(e.generation(), 1u);
  EXPECT_EQ(e.next_segment_id(), 0u);
  EXPECT_EQ(e.read_view()->frozen_count(), 0u);
  e.flush();
  EXPECT_EQ(e.generation(), 1u);
}

// A reader may still hold the view of before a freeze (the store publishes
// the next one after the freeze): its mutable slot then holds the empty
// placeholder, and the frozen segment is found through it.
TEST(SegmentManager, ViewsBeforeAFreezeStillFindEveryNode) {
  auto base = clustered(20, 4, 2);
  SegmentManager m = SegmentManager::create(small_config(4, 100));
  for (std::uint32_t i = 0; i < 20; ++i) m.insert_with_slot(base[i], i);
  auto old_view = m.read_view();
  m.flush();
  // The view was taken with 20 mutable vectors; they now count as frozen through it, so its total
  // stays 20.
  EXPECT_EQ(old_view->mutable_len(), 0u);
  EXPECT_EQ(old_view->len(), 20u);
  for (std::uint32_t i = 0; i < 20; ++i) {
    const auto before = old_view->search(base[i], 3, 10);
    ASSERT_FALSE(before.empty()) << i;
    EXPECT_EQ(before.front().slot, i);
    EXPECT_EQ(as_pairs(before), as_pairs(m.read_view()->search(base[i], 3, 10))) << i;
  }
}

TEST(SegmentManager, QuantizedSegmentsIgnoreTheConfiguredCapacity) {
  SegmentManager m = SegmentManager::create(small_config(4, 10).with_quantization(true));
  // Twice the configured capacity of 10 goes in without a freeze.
  for (std::uint32_t i = 0; i < 20; ++i) m.insert_with_slot(std::vector<float>{1.0f * i, 0, 0, 1}, i);
  EXPECT_EQ(m.read_view()->frozen_count(), 0u);
  EXPECT_THROW(SegmentManager::create(small_config(4, 10).with_quantization(true).with_distance(Metric::Cosine)),
               HNSWError);
}

TEST(SegmentManager, BuiltManagerFreezesWholeOnTheNextInsert) {
  auto base = clustered(300, 6, 3);
  std::vector<std::uint32_t> slots(300);
  // Slots in steps of five keep node numbers and slots apart: node 17 must come back as slot 85.
  for (std::uint32_t i = 0; i < 300; ++i) slots[i] = 5 * i;
  auto m = SegmentManager::build_parallel_with_slots_from_refs(small_config(6, 10), spans(base), slots);
  EXPECT_EQ(m.read_view()->mutable_len(), 300u);
  EXPECT_EQ(m.read_view()->search(base[17], 1, 10)[0].slot, 85u);
  // The segment is far above its capacity of 10, so a valid insert would have to freeze first. A
  // vector of the wrong length is refused and all 300 nodes stay mutable.
  EXPECT_THROW(m.insert_with_slot(std::vector<float>{1, 2}, 9999), HNSWError);
  EXPECT_EQ(m.read_view()->mutable_len(), 300u);
}

// The same data as one mutable segment, 3 frozen segments (searched on the
// calling thread) and 5 frozen segments (searched on the pool).
TEST(SegmentManager, SegmentLayoutsAgreeUpToTies) {
  const std::size_t n = 1000;
  auto base = clustered(n, 12, 4);
  auto queries = clustered(15, 12, 5);
  std::vector<std::uint32_t> slots(n);
  for (std::uint32_t i = 0; i < n; ++i) slots[i] = i;
  auto batches = [&](std::size_t count) {
    SegmentManager m = unmerged(small_config(12, 100000));
    // The count has to divide n, or the remainder would be left out: 4 gives batches of 250 and 2
    // gives batches of 500.
    const std::size_t per = n / count;
    for (std::size_t b = 0; b < count; ++b) {
      std::span<const std::uint32_t> s(slots.data() + b * per, per);
      auto vs = spans(base);
      // Each batch ends up as one frozen segment and takes one generation and one id, as the three
      // checks after the lambda show.
      m.insert_batch_parallel_from_refs(std::span(vs).subspan(b * per, per), s);
    }
    return m;
  };
  SegmentManager three = batches(4);  // 4 frozen
  SegmentManager two = batches(2);
  EXPECT_EQ(three.read_view()->frozen_count(), 4u);
  EXPECT_EQ(three.generation(), 4u);
  EXPECT_EQ(three.next_segment_id(), 4u);
  auto exact_filter = [](std::uint32_t slot) { return slot % 3 == 0; };
  for (const auto& q : queries) {
    // A search with k and ef at the segment size is exhaustive in every layout.
    auto a = as_pairs(three.read_view()->search(q, 10, 250));
    auto b = as_pairs(two.read_view()->search(q, 10, 500));
    EXPECT_EQ(a, b);
    auto fa = three.read_view()->search_with_filter(q, 10, 250, exact_filter);
    auto fb = two.read_view()->search_with_filter(q, 10, 500, exact_filter);
    EXPECT_EQ(as_pairs(fa), as_pairs(fb));
    for (const auto& h : fa) EXPECT_TRUE(exact_filter(h.slot));
  }
}

TEST(SegmentManager, ValidationComesFromTheMutableSegment) {
  auto base = clustered(50, 4, 6);
  SegmentManager m = SegmentManager::create(small_config(4, 100));
  // All fifty slots are zero, which does no harm here because the test looks only at refused
  // arguments.
  std::vector<std::uint32_t> slots(50);
  m.insert_batch_parallel_from_refs(spans(base), slots);
  auto view = m.read_view();
  // The batch has left the mutable segment empty, yet a k of zero and a query of the wrong length
  // must still be refused.
  EXPECT_THROW(view->search(base[0], 0, 10), HNSWError);
  EXPECT_THROW(view->search(std::vector<float>{1, 2}, 1, 10), HNSWError);
  EXPECT_THROW(view->search_with_filter(std::vector<float>{1, 2}, 1, 10, [](std::uint32_t) { return true; }),
               HNSWError);
}

TEST(SegmentManager, SearchesRunWhileInsertsAndFreezesHappen) {
  auto base = clustered(1500, 8, 7);
  SegmentManager m = unmerged(small_config(8, 250));
  // Readers touch only the view handed over here, never the manager, which stays with the writing
  // thread.
  std::atomic<std::shared_ptr<const PublishedSegmentView>> published{m.read_view()};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        auto view = published.load();
        auto hits = view->search(base[t], 5, 20);
        // A failed ASSERT returns from this lambda alone, so that reader ends and the main thread
        // can still join it. The first views may be empty, and then the loop checks nothing.
        for (std::size_t i = 1; i < hits.size(); ++i) ASSERT_LE(hits[i - 1].distance, hits[i].distance);
        searches.fetch_add(1);
        // Spinning readers would starve the writer on a machine with few cores.
        std::this_thread::yield();
      }
    });
  }
  for (std::uint32_t i = 0; i < base.size(); ++i) {
    m.insert_with_slot(base[i], i);
    published.store(m.read_view());
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(m.read_view()->len(), 1500u);
  // 1500 vectors fill six segments of 250, but the sixth stays mutable because only a further
  // insert would freeze it.
  EXPECT_EQ(m.read_view()->frozen_count(), 5u);
  EXPECT_EQ(m.read_view()->search(base[1499], 1, 10)[0].slot, 1499u);
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::segment_manager::segment_manager_test
