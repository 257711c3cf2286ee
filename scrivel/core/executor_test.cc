#include "scrivel/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <set>
#include <thread>

namespace scrivel::core {
namespace {

using error::ScrivelError;

std::set<std::string> thread_names_starting(const std::string& prefix) {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

// A joined thread may stay listed for an instant while the kernel releases
// it; one still running stays far longer than this waits.
std::set<std::string> thread_names_starting_after_joins(const std::string& prefix) {
  std::set<std::string> names = thread_names_starting(prefix);
  for (int i = 0; i < 200 && !names.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    names = thread_names_starting(prefix);
  }
  return names;
}

TEST(Executor, ResultsComeInInputOrder) {
  for (const bool pool : {false, true}) {
    const Executor executor =
        pool ? Executor::multi_thread(3, "scrivel-test-") : Executor::single_thread();
    EXPECT_TRUE(executor.map([](int i) { return i; }, std::vector<int>{}).empty());
    // Later inputs finish first.
    const auto results = executor.map(
        [](int i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2 * (6 - i)));
          return std::to_string(i);
        },
        std::vector<int>{0, 1, 2, 3, 4, 5});
    EXPECT_EQ(results, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  }
}

TEST(Executor, ErrorsStopTheCallingThreadButNotThePool) {
  for (const bool pool : {false, true}) {
    const Executor executor =
        pool ? Executor::multi_thread(2, "scrivel-test-") : Executor::single_thread();
    std::atomic<int> calls = 0;
    try {
      executor.map(
          [&](int i) {
            ++calls;
            if (i == 2) throw ScrivelError::invalid_argument("input 2");
            return i;
          },
          std::vector<int>{0, 1, 2, 3, 4});
      ADD_FAILURE();
    } catch (const ScrivelError& e) {
      EXPECT_STREQ(e.what(), "An invalid argument was passed: 'input 2'");
    }
    EXPECT_EQ(calls.load(), pool ? 5 : 3);
  }
  const Executor executor = Executor::multi_thread(2, "scrivel-test-");
  EXPECT_THROW(
      executor.map([](int) -> int { throw std::runtime_error("fatal"); }, std::vector<int>{1, 2}),
      std::runtime_error);
}

TEST(Executor, PoolThreadsAreNamedAndAWorkerMayMapAgain) {
  {
    const Executor executor = Executor::multi_thread(3, "scrivel-warm-");
    EXPECT_EQ(thread_names_starting("scrivel-warm-"),
              (std::set<std::string>{"scrivel-warm-0", "scrivel-warm-1", "scrivel-warm-2"}));
    // Every worker busy with an outer job that maps again on the same pool.
    const auto sums = executor.map(
        [&](int i) {
          const auto inner = executor.map([](int j) { return j; }, std::vector<int>{i, i, i});
          return inner[0] + inner[1] + inner[2];
        },
        std::vector<int>{1, 2, 3, 4});
    EXPECT_EQ(sums, (std::vector<int>{3, 6, 9, 12}));
  }
  EXPECT_TRUE(thread_names_starting_after_joins("scrivel-warm-").empty());
}

// Spawned jobs run in order on a thread named exactly; one that throws does
// not end the thread, and releasing the pool from its own job neither joins
// that thread with itself nor drops the jobs queued behind it.
TEST(ThreadPool, SpawnedJobsRunInOrderAndMayReleaseThePool) {
  auto pool = std::make_shared<ThreadPool>(std::vector<std::string>{"segment_updater"});
  EXPECT_EQ(thread_names_starting("segment_upd"), (std::set<std::string>{"segment_updater"}));
  std::mutex mutex;
  std::vector<int> order;  // guarded by mutex
  std::atomic<bool> release{false};
  pool->spawn([&] {
    while (!release) std::this_thread::yield();
  });
  pool->spawn([] { throw std::runtime_error("lost"); });
  for (int i = 0; i < 3; ++i) {
    pool->spawn([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  const std::weak_ptr<ThreadPool> weak = pool;
  std::atomic<bool> after{false};
  ThreadPool& raw = *pool;
  raw.spawn([pool = std::move(pool)] {});  // releases the last handle when done
  raw.spawn([&] { after = true; });
  release = true;
  for (int i = 0; i < 2000 && !after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(after);
  for (int i = 0; i < 2000 && !thread_names_starting("segment_upd").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(thread_names_starting("segment_upd").empty());
  EXPECT_TRUE(weak.expired());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A shutdown lets the queued jobs run and joins the threads; jobs given
// afterwards are released unrun by spawn and run on the caller by run_all.
TEST(ThreadPool, ShutDownRunsWhatIsQueuedJoinsAndRefusesLaterJobs) {
  ThreadPool pool(2, "scrivel-down-");
  std::atomic<int> ran = 0;
  for (int i = 0; i < 4; ++i) {
    pool.spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++ran;
    });
  }
  pool.shut_down();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(thread_names_starting_after_joins("scrivel-down-").empty());
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> weak = held;
  pool.spawn([&ran, held = std::move(held)] { ++ran; });
  EXPECT_TRUE(weak.expired());
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  pool.run_all({[&] { ran_on = std::this_thread::get_id(); }});
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(ran.load(), 4);
  pool.shut_down();  // again: nothing left to do
}

}  // namespace
}  // namespace scrivel::core
