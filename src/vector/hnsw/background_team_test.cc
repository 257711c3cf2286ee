/*
 * Tests the team with real threads: coverage of the index range, thread priorities, the choice
 * between team and pool, and the ways a loop can end early. Which thread gets a chunk is up to the
 * scheduler, so the checks use bounds and totals where the split may vary. Chunk bodies record
 * what they saw in atomics or under a mutex, and the test thread reads it after the loop has
 * returned.
 */
#include "src/vector/hnsw/background_team.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ruvonex::vector::hnsw::background::background_team_test {

int current_nice() {
  // Asks by thread id, as helpers have a nice value different from the caller's.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// Which threads ran chunks, and at what priority.
struct Seen {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::set<int> helper_nices;  // of the threads other than the caller
};

TEST(BackgroundTeam, RunsEveryChunkOnceOnItsLowPriorityThreadsAndTheCaller) {
  constexpr std::size_t N = 10'000;
  const int caller_nice = current_nice();
  const std::thread::id caller = std::this_thread::get_id();
  Team team(3);
  // The constructor tolerates threads that fail to start, so the count is checked first.
  ASSERT_EQ(team.helpers(), 3u);
  // Grain 1 makes 10,000 chunks, grain 7 makes 1,429 with 4 indices in the last, and grain N makes
  // a single chunk that one thread takes.
  for (const std::size_t grain : {std::size_t{1}, std::size_t{7}, N}) {
    SCOPED_TRACE(grain);
    std::vector<std::atomic<int>> hits(N);
    Seen seen;
    team.run(0, N, grain, [&](std::size_t b, std::size_t e) {
      EXPECT_LE(e - b, grain);
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
      const std::lock_guard lock(seen.mutex);
      seen.threads.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() != caller) seen.helper_nices.insert(current_nice());
    });
    for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    // Three helpers and the caller at most; a fast thread may leave others without a chunk.
    EXPECT_LE(seen.threads.size(), 4u);
    for (const int nice : seen.helper_nices) EXPECT_EQ(nice, 19);
  }
  // The caller's own priority is left alone.
  EXPECT_EQ(current_nice(), caller_nice);
}

TEST(BackgroundTeam, ForChunksUsesTheInstalledTeamAndThePoolOtherwise) {
  Team team(2);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::set<int> nices;
  auto body = [&](std::size_t, std::size_t) {
    // The caller keeps its normal priority on either route, so only other threads tell the routes
    // apart.
    if (std::this_thread::get_id() == caller) return;
    const std::lock_guard lock(mutex);
    nices.insert(current_nice());
  };
  {
    const Installed on_team(team);
    for_chunks(0, 4096, 1, body);
  }
  // Passes with an empty set too, as the caller may have run every chunk.
  for (const int nice : nices) EXPECT_EQ(nice, 19);
  // Uninstalled, the loop runs on the pool, whose threads keep their
  // priority; nested loops of a chunk on a team's thread run inline.
  nices.clear();
  for_chunks(0, 4096, 1, body);
  EXPECT_EQ(nices.count(19), 0u);
  std::atomic<std::size_t> inner{0};
  {
    const Installed on_team(team);
    for_chunks(0, 64, 1, [&](std::size_t, std::size_t) {
      // Runs inline on helpers and on the caller alike, so each of the 64 outer indices adds 10,
      // which makes 640.
      for_chunks(0, 10, 1, [&](std::size_t b, std::size_t e) { inner.fetch_add(e - b); });
    });
  }
  EXPECT_EQ(inner.load(), 640u);
}

TEST(BackgroundTeam, TheFirstErrorOfAChunkReachesTheCaller) {
  Team team(2);
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(team.run(0, 1000, 1,
                        [&](std::size_t b, std::size_t) {
                          ran.fetch_add(1);
                          if (b == 10) throw std::runtime_error("chunk 10");
                        }),
               std::runtime_error);
  // Chunks 0 to 9 were claimed before chunk 10, a claimed chunk always runs, and run() waits for
  // them all, so at least 11 were counted.
  EXPECT_GE(ran.load(), 11u);
  // The team runs the next loop as if nothing had happened.
  std::atomic<std::size_t> total{0};
  // Fails if the earlier error or failure flag survived into this loop. Grain 3 makes 34 chunks,
  // the last holding index 99 alone.
  team.run(0, 100, 3, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
  EXPECT_EQ(total.load(), 100u);
}

TEST(BackgroundTeam, AStoppedTeamEndsItsLoopWithCancelled) {
  std::atomic<bool> stop{false};
  Team team(2, &stop);
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(team.run(0, 1'000'000, 1,
                        [&](std::size_t, std::size_t) {
                          // The 51st chunk sets the flag and throws nothing itself, so Cancelled
                          // has to come from run() after the threads have stopped claiming.
                          if (ran.fetch_add(1) == 50) stop.store(true);
                        }),
               Cancelled);
  EXPECT_LT(ran.load(), 1'000'000u);
}

}  // namespace ruvonex::vector::hnsw::background::background_team_test
