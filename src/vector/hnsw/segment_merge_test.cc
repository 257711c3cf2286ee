#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "src/vector/hnsw/background_team.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw/data_testing.h"
#include "src/vector/hnsw/files_testing.h"

namespace ruvonex::vector::hnsw::segment_manager::segment_merge_test {
namespace {

using merge::FrozenMergeInput;
using merge::MergePolicy;
using merge::PendingMergeCompletion;
using node_storage::NodeStorage;
using testing::clustered;
using testing::ScratchDir;
using testing::spans;

// A frozen segment of n unlinked nodes: enough for the merge decision.
std::shared_ptr<const FrozenSegment> sized_segment(std::size_t n, std::uint64_t id) {
  NodeStorage s = NodeStorage::create(2, 16, 8);
  for (std::size_t i = 0; i < n; ++i) s.allocate_node();
  return std::make_shared<const FrozenSegment>(
      HNSWIndex::from_parts(std::move(s), std::nullopt, HNSWParams{}, Metric::L2, 42), id);
}

TEST(MergePolicy, DecisionTable) {
  struct Case {
    std::vector<std::size_t> sizes;
    bool merge;
  };
  const std::vector<Case> cases = {
      {{600, 500}, true},   // 1,100 vectors
      {{300, 200}, false},  // 500 vectors, ratio 1.5
      {{450, 100}, true},   // ratio 4.5
      {{400, 100}, false},  // ratio exactly 4.0
      {{1, 1, 1, 1, 1, 1, 1, 1}, true},
      {{1, 1, 1, 1, 1, 1, 1}, false},
      {{0, 5}, true},  // an empty smallest segment divides as 1
  };
  const MergePolicy policy;
  for (const auto& c : cases) {
    FrozenList list;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) list.push_back(sized_segment(c.sizes[i], i));
    const auto input = FrozenMergeInput::from_segments(list);
    ASSERT_TRUE(input);
    EXPECT_EQ(should_merge_input(policy, *input), c.merge) << c.sizes.size() << " segments, first " << c.sizes[0];
  }
  EXPECT_FALSE(FrozenMergeInput::from_segments({sized_segment(5000, 0)}));
}

// The default policy with a smaller vector threshold, so small engines merge.
MergePolicy small_policy() {
  MergePolicy p;
  p.min_vectors = 200;
  return p;
}

SegmentManager small_manager(bool quantized = false) {
  return SegmentManager::with_merge_policy(SegmentConfig::new_config(6).with_quantization(quantized),
                                           small_policy());
}

struct Engine {
  std::vector<std::vector<float>> base;
  std::vector<std::uint32_t> slots;
};

Engine data(std::size_t n, unsigned seed) {
  Engine e{clustered(n, 6, seed), {}};
  for (std::uint32_t i = 0; i < n; ++i) e.slots.push_back(7 * i + 1);
  return e;
}

void add_batch(SegmentManager& m, const Engine& e, std::size_t from, std::size_t count) {
  auto vs = spans(e.base);
  m.insert_batch_parallel_from_refs(std::span(vs).subspan(from, count),
                                    std::span(e.slots).subspan(from, count));
}

std::vector<std::uint64_t> frozen_ids(const SegmentManager& m) {
  std::vector<std::uint64_t> ids;
  for (const auto& f : m.read_view()->frozen()) ids.push_back(f->id());
  return ids;
}

// Exhaustive searches (ef at least the engine size) give the same hits in
// any segment layout.
std::vector<std::pair<std::uint32_t, float>> exhaustive(const SegmentManager& m, std::span<const float> q) {
  std::vector<std::pair<std::uint32_t, float>> out;
  for (const auto& h : m.read_view()->search(q, 10, 2000)) out.emplace_back(h.slot, h.distance);
  return out;
}

TEST(BackgroundMerge, MergedSegmentReplacesItsSourcesAndKeepsLaterOnes) {
  const Engine e = data(260, 1);
  auto queries = clustered(8, 6, 2);
  SegmentManager m = small_manager();
  add_batch(m, e, 0, 120);
  EXPECT_FALSE(m.has_pending_merge());
  std::vector<std::vector<std::pair<std::uint32_t, float>>> before;
  add_batch(m, e, 120, 100);  // 220 vectors: a merge starts with id 2
  ASSERT_TRUE(m.has_pending_merge());
  EXPECT_EQ(m.next_segment_id(), 3u);
  for (std::uint32_t i = 220; i < 260; ++i) m.insert_with_slot(e.base[i], e.slots[i]);
  for (const auto& q : queries) before.push_back(exhaustive(m, q));
  const std::uint64_t generation = m.generation();
  m.flush();  // the freeze takes id 3, then may apply a finished merge
  m.drain_pending_merge();
  EXPECT_FALSE(m.has_pending_merge());
  // A merge that has finished by the flush is applied there, and the policy
  // may then merge 2 and 3 at once (the drain applies that too); one still
  // running is applied by the drain, which starts nothing after it.
  if (frozen_ids(m) == std::vector<std::uint64_t>{4}) {
    EXPECT_EQ(m.generation(), generation + 4);  // rollover, publish, both merges applied
  } else {
    EXPECT_EQ(frozen_ids(m), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(m.generation(), generation + 3);  // rollover, publish, merge applied
  }
  EXPECT_EQ(m.read_view()->len(), 260u);
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(exhaustive(m, queries[i]), before[i]);
  // Nothing pending answers nothing; a second drain changes nothing.
  EXPECT_FALSE(m.complete_pending_merge(true));
}

// A deferred freeze makes its segment and applies nothing new, but leaves
// the merge it calls for to its caller.
TEST(BackgroundMerge, ADeferredFreezeStartsNoMerge) {
  const Engine e = data(260, 1);
  SegmentManager m = small_manager();
  add_batch(m, e, 0, 200);
  for (std::uint32_t i = 200; i < 260; ++i) m.insert_with_slot(e.base[i], e.slots[i]);
  m.flush(MergeStart::Deferred);
  EXPECT_EQ(frozen_ids(m), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(m.has_pending_merge());
  m.try_start_background_merge();  // 260 vectors, ratio 200 / 60
  ASSERT_TRUE(m.has_pending_merge());
  m.drain_pending_merge();
  EXPECT_EQ(frozen_ids(m), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(m.read_view()->len(), 260u);
}

// The merge's rebuild runs on threads of its own at the lowest priority,
// and leaves the work-stealing pool's threads at the callers' priority.
TEST(BackgroundMerge, LeavesThePoolAtItsPriority) {
  const auto nice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); };
  const int caller = nice();
  ASSERT_LT(caller, 19);
  const Engine e = data(1400, 5);
  SegmentManager m = small_manager();
  add_batch(m, e, 0, 700);
  add_batch(m, e, 700, 700);  // a merge with a parallel phase starts
  ASSERT_TRUE(m.has_pending_merge());
  m.drain_pending_merge();
  EXPECT_EQ(frozen_ids(m).size(), 1u);
  EXPECT_EQ(m.read_view()->len(), 1400u);
  std::mutex mutex;
  std::set<int> pool;
  tbb::parallel_for(0, 20'000, [&](int) {
    const int n = nice();
    const std::lock_guard lock(mutex);
    pool.insert(n);
  });
  EXPECT_EQ(pool, std::set<int>{caller});
  EXPECT_EQ(nice(), caller);
}

TEST(BackgroundMerge, OnlyOneMergeAtATimeAndDiscardedWhenTheListMoved) {
  const Engine e = data(220, 3);
  SegmentManager m = small_manager();
  add_batch(m, e, 0, 120);
  add_batch(m, e, 120, 100);
  ASSERT_TRUE(m.has_pending_merge());
  const std::uint64_t reserved = m.next_segment_id();
  m.try_start_background_merge();
  EXPECT_EQ(m.next_segment_id(), reserved);  // no second merge
  // A synchronous merge drains the pending one first.
  const OptimizationStats stats = m.optimize();
  EXPECT_EQ(stats.vectors_reordered, 0u);
  EXPECT_EQ(m.read_view()->frozen_count(), 1u);
  EXPECT_EQ(frozen_ids(m), (std::vector<std::uint64_t>{2}));
}

TEST(Optimize, AnswersAsTheCountsSay) {
  const Engine e = data(240, 4);
  {
    // One frozen segment, empty mutable: nothing to merge, generation unchanged.
    SegmentManager m = SegmentManager::create(SegmentConfig::new_config(6));
    add_batch(m, e, 0, 100);
    const auto g = m.generation();
    EXPECT_EQ(m.optimize().vectors_reordered, 0u);
    EXPECT_EQ(m.generation(), g);
    EXPECT_FALSE(m.last_merge_stats());
  }
  {
    // 100 frozen + 50 mutable: the freeze starts no merge (150 vectors, ratio
    // 2.0); optimize merges both.
    SegmentManager m = SegmentManager::create(SegmentConfig::new_config(6));
    add_batch(m, e, 0, 100);
    for (std::uint32_t i = 100; i < 150; ++i) m.insert_with_slot(e.base[i], e.slots[i]);
    const auto q = e.base[120];
    const auto before = exhaustive(m, q);
    const auto g = m.generation();
    EXPECT_EQ(m.optimize().vectors_reordered, 150u);
    EXPECT_EQ(m.generation(), g + 4);  // freeze (2), take and publish (2)
    EXPECT_EQ(m.read_view()->frozen_count(), 1u);
    EXPECT_EQ(m.last_merge_stats()->segments_merged, 2u);
    EXPECT_EQ(m.last_merge_stats()->vectors_merged, 150u);
    EXPECT_EQ(exhaustive(m, q), before);
  }
  {
    // 180 frozen + 60 mutable with a threshold of 200 vectors: the freeze
    // starts a background merge, which optimize waits for and applies; then
    // one segment is left.
    SegmentManager m = small_manager();
    add_batch(m, e, 0, 180);
    for (std::uint32_t i = 180; i < 240; ++i) m.insert_with_slot(e.base[i], e.slots[i]);
    EXPECT_EQ(m.optimize().vectors_reordered, 0u);
    EXPECT_EQ(m.read_view()->frozen_count(), 1u);
    EXPECT_EQ(m.read_view()->len(), 240u);
  }
}

TEST(Optimize, QuantizedSegmentsCannotBeMergedAndStay) {
  const Engine e = data(300, 5);
  SegmentManager m = small_manager(true);
  add_batch(m, e, 0, 150);
  add_batch(m, e, 150, 150);  // starts a merge that fails in its thread
  const auto g = m.generation();
  try {
    m.optimize();
    ADD_FAILURE() << "merged SQ8 segments";
  } catch (const HNSWError& err) {
    EXPECT_NE(std::string(err.what()).find("get_vector_ref not supported for SQ8, use get_dequantized()"),
              std::string::npos);
  }
  EXPECT_EQ(m.read_view()->frozen_count(), 2u);
  EXPECT_EQ(m.generation(), g + 2);
}

// Searches run on published views while merges start, finish and are
// applied; every answer is complete and ordered.
TEST(BackgroundMerge, SearchesRunWhileMergesHappen) {
  const Engine e = data(900, 6);
  SegmentManager m = small_manager();
  add_batch(m, e, 0, 150);
  std::atomic<std::shared_ptr<const PublishedSegmentView>> published{m.read_view()};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        const auto hits = published.load()->search(e.base[t], 5, 50);
        EXPECT_EQ(hits.size(), 5u);
        EXPECT_EQ(hits[0].slot, e.slots[t]);
        for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].distance, hits[i].distance);
        searches.fetch_add(1);
        // Spinning readers would starve the writer on a machine with few cores.
        std::this_thread::yield();
      }
    });
  }
  for (std::size_t from = 150; from < 900; from += 150) {
    add_batch(m, e, from, 150);
    published.store(m.read_view());
  }
  m.drain_pending_merge();
  published.store(m.read_view());
  while (searches.load() < 20) std::this_thread::yield();
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(m.read_view()->len(), 900u);
  const auto last = m.read_view()->search(e.base[899], 1, 100);
  EXPECT_EQ(last[0].slot, e.slots[899]);
}

// Destroying a manager cancels its merge and joins the thread; nothing is
// written into the directory afterwards.
TEST(BackgroundMerge, SavesBesideRunningMergesNeverFail) {
  // A flush's save while batches keep starting merges in the background,
  // many times over: neither may write, rename or remove a file the other
  // works on, and the directory ends up holding every vector once.
  ScratchDir dir;
  const Engine e = data(6000, 11);
  SegmentManager m = small_manager();
  m.set_pending_merge_dir(dir.path());
  std::size_t added = 0;
  for (int round = 0; round < 50; ++round) {
    add_batch(m, e, added, 100);
    added += 100;
    for (int i = 0; i < 20; ++i, ++added) m.insert_with_slot(e.base[added], e.slots[added]);
    EXPECT_NO_THROW(m.save(dir.path())) << "round " << round;
  }
  m.drain_pending_merge();
  m.save(dir.path());
  const SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(loaded.len(), added);
  std::vector<std::uint32_t> slots;
  for (const auto& segment : loaded.read_view()->frozen()) {
    const auto& storage = segment->index().storage();
    for (std::size_t n = 0; n < storage.len(); ++n) slots.push_back(storage.slot(static_cast<std::uint32_t>(n)));
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, std::vector<std::uint32_t>(e.slots.begin(), e.slots.begin() + static_cast<std::ptrdiff_t>(added)));
}

TEST(BackgroundMerge, DestroyedManagerLeavesNoThreadAndWritesNothingLater) {
  ScratchDir dir;
  const Engine e = data(1200, 7);
  {
    SegmentManager m = SegmentManager::create(SegmentConfig::new_config(6));
    m.set_pending_merge_dir(dir.path());
    add_batch(m, e, 0, 600);
    add_batch(m, e, 600, 600);
    ASSERT_TRUE(m.has_pending_merge());
  }
  const auto listing = [&dir] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto after = listing();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listing(), after);
  // Moving another manager over one with a running merge also joins it.
  SegmentManager a = SegmentManager::create(SegmentConfig::new_config(6));
  add_batch(a, e, 0, 600);
  add_batch(a, e, 600, 600);
  a = SegmentManager::create(SegmentConfig::new_config(6));
  EXPECT_FALSE(a.has_pending_merge());
}

// The steps of a background merge that run on its own thread look at its
// cancel scope: each stops with Cancelled once the scope's flag is set,
// and runs as before without a scope.
TEST(CancelScope, StopsTheSeedInsertsTheReorderAndTheSegmentWrite) {
  ScratchDir dir;
  const Engine e = data(300, 3);  // fewer than the seed nodes: no parallel phase
  const auto vectors = spans(e.base);
  const SegmentConfig config = SegmentConfig::new_config(6);
  const auto build = [&] {
    return HNSWIndex::build_parallel_from_refs(6, config.params, config.distance_fn, false, vectors);
  };
  const std::filesystem::path file = dir.path() / "segment_9.bin";
  const auto ids = [&](const HNSWIndex& graph) {
    std::vector<std::uint32_t> out;
    for (const auto& hit : graph.search(e.base[5], 5, 300)) out.push_back(hit.id);
    return out;
  };
  std::atomic<bool> stop{false};
  {
    const background::CancelScope scope(stop);
    HNSWIndex graph = build();
    graph.optimize_cache_locality();
    FrozenSegment(std::move(graph), 9).save(file);
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
  }
  HNSWIndex reordered = build();
  HNSWIndex written = build();
  const std::vector<std::uint32_t> before = ids(reordered);
  {
    const background::CancelScope scope(stop);
    stop.store(true);
    EXPECT_THROW((void)build(), background::Cancelled);
    // The walk stops before any record moves: the graph searches as before.
    EXPECT_THROW(reordered.optimize_cache_locality(), background::Cancelled);
    EXPECT_EQ(ids(reordered), before);
    EXPECT_THROW(FrozenSegment(std::move(written), 9).save(file), background::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // Outside the scope a set flag stops nothing.
  EXPECT_NO_THROW(background::throw_if_cancelled());
  EXPECT_NO_THROW((void)build());
}

// A manager destroyed while its merge runs (a store's close) cancels the
// merge: what the merge wrote of its segment is removed, no merge record is
// left unless the merge had finished on disk before, and the directory
// loads the records that the last save put there.
TEST(BackgroundMerge, CancelledMergeLeavesNoStrayFilesAndTheSameRecords) {
  ScratchDir dir;
  // Two segments above the policy's vector threshold: their merge, a full
  // rebuild, still runs long after the save below returned.
  const Engine e = data(4'000, 13);
  std::uint64_t merged_id = 0;
  {
    SegmentManager m = SegmentManager::create(SegmentConfig::new_config(6));
    m.set_pending_merge_dir(dir.path());
    add_batch(m, e, 0, 2'000);
    m.save(dir.path());
    add_batch(m, e, 2'000, 2'000);  // the merge of both starts
    ASSERT_TRUE(m.has_pending_merge());
    merged_id = m.next_segment_id() - 1;
    m.save(dir.path());  // does not wait for the merge
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  for (const std::string& name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  const std::string merged_file = segment_file_name(merged_id);
  if (names.count(PENDING_MERGE_FILE) == 0) {
    EXPECT_EQ(names.count(merged_file), 0u);
    EXPECT_EQ(names, (std::set<std::string>{"manifest.json", segment_file_name(0), segment_file_name(1)}));
  } else {
    EXPECT_EQ(names.count(merged_file), 1u);  // finished on disk before the cancellation
  }
  const SegmentManager loaded = SegmentManager::load_mmap(dir.path());
  EXPECT_EQ(loaded.len(), e.base.size());
  std::vector<std::uint32_t> slots;
  for (const auto& segment : loaded.read_view()->frozen()) {
    const auto& storage = segment->index().storage();
    for (std::size_t n = 0; n < storage.len(); ++n) slots.push_back(storage.slot(static_cast<std::uint32_t>(n)));
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, e.slots);
}

// The database's files removed while a merge runs and another database made
// under the same names (a store left open while its path was cleared and
// used again): whether the merge then finishes and is applied, or is
// cancelled by the manager's end, it writes nothing into the new directory
// and removes nothing from it.
TEST(BackgroundMerge, LeavesADirectoryMadeSinceUnderItsNameAlone) {
  // Large enough that the merge is still building its graph when the
  // directory has been replaced a moment after it started.
  const Engine e = data(4'000, 17);
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "cancelled");
    ScratchDir root;
    const std::filesystem::path dir = root.path() / "db.segments";
    std::filesystem::create_directory(dir);
    std::map<std::string, std::string> theirs;
    {
      SegmentManager m = SegmentManager::create(SegmentConfig::new_config(6));
      m.set_pending_merge_dir(dir);
      add_batch(m, e, 0, 2'000);
      m.save(dir);
      add_batch(m, e, 2'000, 2'000);  // the merge of both starts
      ASSERT_TRUE(m.has_pending_merge());
      const std::uint64_t merged_id = m.next_segment_id() - 1;
      std::filesystem::rename(dir, root.path() / "removed");
      std::filesystem::create_directory(dir);
      theirs = {{"manifest.json", "{}"}, {PENDING_MERGE_FILE, "theirs"}, {segment_file_name(merged_id), "theirs"},
                {segment_file_name(0), "theirs"}};
      for (const auto& [name, content] : theirs) std::ofstream(dir / name) << content;
      if (finish) {
        m.drain_pending_merge();
        EXPECT_EQ(m.read_view()->frozen_count(), 1u);  // applied in memory all the same
      }
    }
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path());
      const std::string content(std::istreambuf_iterator<char>(in), {});
      found[entry.path().filename()] = content.size() <= 16 ? content : std::to_string(content.size()) + " bytes";
    }
    EXPECT_EQ(found, theirs);
  }
}

}  // namespace
}  // namespace ruvonex::vector::hnsw::segment_manager::segment_merge_test
