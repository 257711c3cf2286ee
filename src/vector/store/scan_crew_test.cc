// The crew against the promises callers build on: part 0 on the calling
// thread, every other part at most once, every part returned before run()
// does, errors passed on, and a second caller served alone meanwhile.
#include "src/vector/store/scan_crew.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ruvonex::vector::store::scan_crew_test {
namespace {

// Items taken one at a time from a shared counter, as a scan deals its runs.
struct SharedItems {
  static constexpr std::size_t COUNT = 4'000;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  void work() {
    for (std::size_t i = next.fetch_add(1); i < COUNT; i = next.fetch_add(1)) {
      done.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

TEST(ScanCrew, EveryRunDoesAllItsItemsAndRunsEachPartOnce) {
  ScanCrew crew(3);
  const std::thread::id caller = std::this_thread::get_id();
  bool helped = false;
  // Back to back, as searches from one thread come; a short pause now and
  // then lets the helpers fall asleep, and the next run must wake them.
  for (int round = 0; round < 2'000; ++round) {
    if (round % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (std::size_t parts : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{9}}) {
      SharedItems items;
      std::vector<std::atomic<int>> runs(parts);
      std::atomic<bool> part0_here{false};
      const std::size_t ran = crew.run(parts, [&](std::size_t part) {
        ASSERT_LT(part, parts);
        runs[part].fetch_add(1);
        if (part == 0) part0_here = std::this_thread::get_id() == caller;
        items.work();
      });
      ASSERT_EQ(items.done.load(), SharedItems::COUNT);
      ASSERT_TRUE(part0_here.load());
      ASSERT_GE(ran, 1u);
      ASSERT_LE(ran, parts);
      std::size_t total = 0;
      for (std::size_t part = 0; part < parts; ++part) {
        ASSERT_LE(runs[part].load(), 1) << "part " << part;
        total += static_cast<std::size_t>(runs[part].load());
      }
      ASSERT_EQ(total, ran);
      helped = helped || ran > 1;
    }
  }
  EXPECT_TRUE(helped) << "no helper ever joined a run";
}

TEST(ScanCrew, CallersAtOnceEachGetTheirWholeRun) {
  ScanCrew crew(2);
  std::atomic<bool> failed{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 500; ++round) {
        SharedItems items;
        crew.run(3, [&](std::size_t) { items.work(); });
        if (items.done.load() != SharedItems::COUNT) failed = true;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_FALSE(failed.load());
}

TEST(ScanCrew, ErrorsReachTheCallerAfterEveryPartReturned) {
  ScanCrew crew(3);
  for (std::size_t thrower : {std::size_t{0}, std::size_t{1}}) {
    bool thrown = false;
    for (int round = 0; round < 200 && !thrown; ++round) {
      std::atomic<int> inside{0};
      try {
        crew.run(4, [&](std::size_t part) {
          inside.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          inside.fetch_sub(1);
          if (part == thrower) throw std::runtime_error("part failed");
        });
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "part failed");
        thrown = true;
      }
      EXPECT_EQ(inside.load(), 0);
    }
    // Part 0 always runs; part 1 only when a helper joins, which on a
    // busy machine may take a few rounds.
    EXPECT_TRUE(thrown) << "part " << thrower;
  }
}

// A child process made while the parent's helpers sleep (holding nothing)
// or watch (maybe about to take the sleep lock) must not wait on threads or
// locks it does not have.
// GCC says it builds for ThreadSanitizer by a macro, clang by a feature.
#if defined(__SANITIZE_THREAD__)
#define SCAN_CREW_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SCAN_CREW_TEST_UNDER_TSAN 1
#endif
#endif

TEST(ScanCrew, ChildProcessesRunScansOnACrewOfTheirOwn) {
#if defined(SCAN_CREW_TEST_UNDER_TSAN)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process across fork";
#endif
  for (int attempt = 0; attempt < 20; ++attempt) {
    SharedItems items;
    ScanCrew::shared().run(4, [&](std::size_t) { items.work(); });
    ASSERT_EQ(items.done.load(), SharedItems::COUNT);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);  // a hang fails the test instead of stalling it
      SharedItems in_child;
      ScanCrew::shared().run(4, [&](std::size_t) { in_child.work(); });
      _exit(in_child.done.load() == SharedItems::COUNT ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "attempt " << attempt;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "attempt " << attempt;
    if (attempt % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

TEST(ScanCrew, WithoutHelpersTheCallerRunsPartZeroAlone) {
  ScanCrew crew(0);
  std::set<std::size_t> parts;
  EXPECT_EQ(crew.run(5, [&](std::size_t part) { parts.insert(part); }), 1u);
  EXPECT_EQ(parts, std::set<std::size_t>{0});
}

}  // namespace
}  // namespace ruvonex::vector::store::scan_crew_test
