/*
 * Checks searcher warming end to end: each test builds a manually reloaded IndexReader over an
 * empty index in RAM, with warmers that note their calls. Building the reader warms generation 0
 * and a reload warms the next id, so the tests can compare exact ids. Collection runs on its own
 * thread about once a second, so its effects are awaited by polling, and the warmers guard their
 * records with a mutex. The tests own the warmers, since the reader gets weak pointers only.
 */
#include "scrivel/reader/warming.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/reader/index_reader.h"
#include "scrivel/reader/segment_testing.h"

namespace scrivel::reader::warming_test {
namespace {

using error::ScrivelError;

// Threads of this process with that name.
int threads_named(const std::string& name) {
  // Linux lists one directory per thread here. A thread that ends between the listing and the read
  // leaves the line empty, so it isn't counted. The kernel keeps 15 characters of a name, which
  // "scrivel-warm-gc" fills exactly.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // The default limit leaves room for several one-second collection ticks.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, in case the condition came true during the final sleep.
  return done();
}

std::string current_thread_name() {
  // Room for the longest Linux thread name, 15 characters, and its terminating zero.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

// Records where and for which generations it was called.
class RecordingWarmer final : public Warmer {
 public:
  explicit RecordingWarmer(bool fail = false) : fail_(fail) {}
  void warm(const Searcher& searcher) override {
    {
      // Recorded before the sleep and the throw, so a failing call is noted too and the mutex
      // isn't held while sleeping.
      std::lock_guard lock(mutex_);
      warmed_.push_back(searcher.generation().generation_id());
      warm_threads_.insert(current_thread_name());
      warm_thread_ids_.insert(std::this_thread::get_id());
    }
    // Long enough for the other warmers of a pass to run meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fail_) throw ScrivelError::internal_error("warming failed");
  }
  void garbage_collect(const std::vector<TrackedGeneration>& live) override {
    std::lock_guard lock(mutex_);
    std::set<std::uint64_t> ids;
    for (const TrackedGeneration& g : live) ids.insert(g->generation_id());
    collections_.push_back(std::move(ids));
  }

  // The getters return copies made under the lock, because the collection thread may append while
  // a test reads.
  std::vector<std::uint64_t> warmed() const {
    std::lock_guard lock(mutex_);
    return warmed_;
  }
  std::set<std::string> warm_threads() const {
    std::lock_guard lock(mutex_);
    return warm_threads_;
  }
  std::set<std::thread::id> warm_thread_ids() const {
    std::lock_guard lock(mutex_);
    return warm_thread_ids_;
  }
  std::vector<std::set<std::uint64_t>> collections() const {
    std::lock_guard lock(mutex_);
    return collections_;
  }

 private:
  const bool fail_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> warmed_;                  // guarded by mutex_
  std::set<std::string> warm_threads_;                 // guarded by mutex_
  std::set<std::thread::id> warm_thread_ids_;          // guarded by mutex_
  std::vector<std::set<std::uint64_t>> collections_;  // guarded by mutex_
};

index::Index empty_index() {
  schema::SchemaBuilder builder;
  builder.add_text_field("text", schema::TextOptions().set_stored());
  return index::IndexBuilder().schema(builder.build()).create_in_ram();
}

// Returns with generation 0 already warmed, or throws if a warmer fails. With the manual policy,
// later generations come from the tests' own reload() calls.
IndexReader reader_with(const index::Index& index, std::vector<std::weak_ptr<Warmer>> warmers, std::size_t threads) {
  return IndexReaderBuilder(index)
      .reload_policy(ReloadPolicy::Manual)
      .warmers(std::move(warmers))
      .num_warming_threads(threads)
      .try_into();
}

TEST(Warming, WithoutWarmersNothingRuns) {
  const IndexReader reader = reader_with(empty_index(), {}, 4);
  reader.reload();
  // An empty warmer list ends the pass before the id is recorded, so even generation 0 is missing.
  EXPECT_TRUE(reader.warming_state().warmed_generation_ids().empty());
  EXPECT_FALSE(reader.warming_state().gc_thread_started());
}

TEST(Warming, ThreadsUsedByAPass) {
  struct Case {
    std::size_t warmers;
    std::size_t threads;
    bool on_calling_thread;
  };
  // A pass uses min(threads, warmers) threads: {1, 4} and {3, 1} both give 1, which means the
  // calling thread, while {3, 2} gives a pool of 2.
  const Case cases[] = {{1, 4, true}, {3, 1, true}, {3, 2, false}};
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<RecordingWarmer>> warmers;
    std::vector<std::weak_ptr<Warmer>> weak;
    for (std::size_t i = 0; i < c.warmers; ++i) {
      warmers.push_back(std::make_shared<RecordingWarmer>());
      weak.push_back(warmers.back());
    }
    const IndexReader reader = reader_with(empty_index(), weak, c.threads);
    std::set<std::string> names;
    std::set<std::thread::id> ids;
    for (const auto& warmer : warmers) {
      EXPECT_EQ(warmer->warmed(), std::vector<std::uint64_t>{0});
      names.merge(warmer->warm_threads());
      ids.merge(warmer->warm_thread_ids());
    }
    if (c.on_calling_thread) {
      EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
      // Both names appear because three warmers share two threads and each sleeps 20 ms, leaving
      // work for the second thread while the first is busy.
      EXPECT_EQ(names, (std::set<std::string>{"scrivel-warm-0", "scrivel-warm-1"}));
      // The pool is gone; a joined thread may stay listed for an instant.
      EXPECT_TRUE(eventually([] { return threads_named("scrivel-warm-0") == 0; }));
    }
    EXPECT_EQ(reader.warming_state().warmed_generation_ids(), std::set<std::uint64_t>{0});
    EXPECT_TRUE(reader.warming_state().gc_thread_started());
  }
}

TEST(Warming, DroppedWarmersAreNoLongerCalled) {
  auto kept = std::make_shared<RecordingWarmer>();
  auto dropped = std::make_shared<RecordingWarmer>();
  const IndexReader reader = reader_with(empty_index(), {kept, dropped}, 1);
  // Shows that the reader didn't keep the warmer alive: a pass locks its weak pointers only while
  // it runs.
  const std::weak_ptr<RecordingWarmer> watch = dropped;
  dropped.reset();
  reader.reload();
  EXPECT_EQ(kept->warmed(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(watch.expired());
}

TEST(Warming, DeadGenerationsAreCollected) {
  auto warmer = std::make_shared<RecordingWarmer>();
  const IndexReader reader = reader_with(empty_index(), {warmer}, 1);
  // Keeps generation 0 alive across the reload; the optional lets the test release it later.
  std::optional<Searcher> old = reader.searcher();
  reader.reload();
  // Spans at least one tick, so a pass has run and found both 0 and 1 alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(warmer->collections().empty());  // generation 0 is still held
  old.reset();
  ASSERT_TRUE(eventually([&] { return !warmer->collections().empty(); }));
  EXPECT_EQ(warmer->collections().back(), std::set<std::uint64_t>{1});
  // The warmer is called in the middle of a pass, before the id set is replaced. This getter takes
  // the mutex held for the whole pass, so it waits and sees the new set.
  EXPECT_EQ(reader.warming_state().warmed_generation_ids(), std::set<std::uint64_t>{1});
}

TEST(Warming, AFailingWarmerMeansNoReader) {
  auto failing = std::make_shared<RecordingWarmer>(true);
  try {
    // The first warming runs inside the build, so its error comes out here and no reader exists.
    reader_with(empty_index(), {failing}, 1);
    FAIL() << "a reader without a first searcher";
  } catch (const ScrivelError& e) {
    EXPECT_STREQ(e.what(), "Internal error: 'warming failed'");
  }
}

TEST(Warming, FailedReloadLeavesItsIdForTheNextCollection) {
  // A warmer that fails from its second call on.
  class FailsLater final : public Warmer {
   public:
    void warm(const Searcher&) override {
      // Call 0 comes from building the reader and succeeds; the reload makes call 1, which throws.
      if (calls_++ > 0) throw ScrivelError::internal_error("warming failed");
    }
    void garbage_collect(const std::vector<TrackedGeneration>& live) override {
      std::lock_guard lock(mutex_);
      collected_.emplace_back();
      for (const TrackedGeneration& g : live) collected_.back().insert(g->generation_id());
    }
    std::vector<std::set<std::uint64_t>> collected() {
      std::lock_guard lock(mutex_);
      return collected_;
    }

   private:
    std::atomic<int> calls_ = 0;
    std::mutex mutex_;
    std::vector<std::set<std::uint64_t>> collected_;  // guarded by mutex_
  };
  auto warmer = std::make_shared<FailsLater>();
  const IndexReader reader = reader_with(empty_index(), {warmer}, 1);
  EXPECT_THROW(reader.reload(), ScrivelError);
  // The failed reload published nothing, so generation 0 still serves.
  EXPECT_EQ(reader.searcher().generation().generation_id(), 0u);
  EXPECT_EQ(reader.warming_state().warmed_generation_ids(), (std::set<std::uint64_t>{0, 1}));
  ASSERT_TRUE(eventually([&] { return !warmer->collected().empty(); }));
  // Id 1 was recorded before its warming failed and no searcher holds it, so the first pass finds
  // it dead and lists 0 alone.
  EXPECT_EQ(warmer->collected().front(), std::set<std::uint64_t>{0});
}

// Joined when the reader goes, not left to notice it at its next tick.
TEST(Warming, CollectionThreadIsJoinedWithTheReader) {
  // Counts are compared with this baseline, not with zero.
  const int before = threads_named("scrivel-warm-gc");
  {
    // Declared before the reader, so it outlives it.
    auto warmer = std::make_shared<RecordingWarmer>();
    const IndexReader reader = reader_with(empty_index(), {warmer}, 1);
    EXPECT_EQ(threads_named("scrivel-warm-gc"), before + 1);
  }
  // A joined thread may stay listed for an instant while the kernel
  // releases it; well under the collection's one-second tick.
  int left = threads_named("scrivel-warm-gc");
  // Waits about 20 ms rather than using eventually(), whose five seconds would also let a thread
  // pass that only stopped at its next tick.
  for (int i = 0; i < 20 && left != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = threads_named("scrivel-warm-gc");
  }
  EXPECT_EQ(left, before);
}

}  // namespace
}  // namespace scrivel::reader::warming_test
