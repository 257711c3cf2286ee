/*
 * Exercises the lock through the standard guards and by direct calls: writer preference under
 * overlapping readers, which holds exclude which, the error on relocking, and exclusion under
 * contention.
 */
#include "src/base/writer_first_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "src/base/reader_relay_testing.h"

namespace ruvonex::base::writer_first_mutex_test {
namespace {

TEST(WriterFirstMutex, AWaitingWriterGetsInBeforeReadersThatComeAfterIt) {
  // On a lock that prefers readers the writer gets in only after the last
  // of the rounds.
  constexpr int ROUNDS = 20'000;
  WriterFirstMutex lock;
  const int takes = base::testing::takes_before_writer(lock, 3, ROUNDS);
  // The writer asks only after the first take is counted, hence at least 1; half of ROUNDS leaves
  // wide room for a writer thread that is slow to start.
  EXPECT_GE(takes, 1);
  EXPECT_LT(takes, ROUNDS / 2);
}

TEST(WriterFirstMutex, SharedHoldersShareAndExcludeTheWriter) {
  WriterFirstMutex lock;
  {
    std::shared_lock first(lock);
    // A second shared hold in one thread works here because no writer is waiting; try_to_lock
    // makes a refusal fail the test instead of blocking it.
    std::shared_lock second(lock, std::try_to_lock);
    EXPECT_TRUE(second.owns_lock());
    EXPECT_FALSE(lock.try_lock());
  }
  {
    std::unique_lock exclusive(lock);
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
  }
  {
    WriterFirstMutex other;
    std::scoped_lock both(lock, other);
    EXPECT_FALSE(other.try_lock_shared());
  }
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

TEST(WriterFirstMutex, RefusesToWaitForItself) {
  WriterFirstMutex lock;
  std::unique_lock exclusive(lock);
  try {
    lock.lock();
    lock.unlock();
    ADD_FAILURE() << "a second exclusive take by the holder went through";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
  }
}

TEST(WriterFirstMutex, AWriterHoldsItAlone) {
  // Readers count themselves in and out; a writer must never see one in,
  // nor another writer.
  WriterFirstMutex lock;
  std::atomic<int> readers_in{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        // Each thread takes the lock exclusive in 250 of its 2,000 turns, and adding t staggers
        // those turns between threads.
        if ((i + t) % 8 == 0) {
          std::unique_lock exclusive(lock);
          // fetch_add returns the count before this writer, so anything but 0 means another writer
          // is inside.
          if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) violations.fetch_add(1);
          writers_in.fetch_sub(1);
        } else {
          std::shared_lock shared(lock);
          readers_in.fetch_add(1);
          if (writers_in.load() != 0) violations.fetch_add(1);
          readers_in.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
}  // namespace ruvonex::base::writer_first_mutex_test
