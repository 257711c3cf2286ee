#include "src/base/writer_first_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ruvonex::base::writer_first_mutex_test {
namespace {

void wait_until(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

// Readers that hold `lock` shared back to back: each reader takes it while
// the previous one still holds it and only then lets the previous one go,
// so the lock is never free between them, for at most `rounds` takes. A
// writer asks for it exclusive once the first reader holds it. Returns how
// many takes the readers had made when the writer got in.
//
// The readers take the lock with try_lock_shared: on a lock that lets a
// waiting writer first, a blocking take would wait for the writer, which
// waits for the reader holding the lock, which waits for the take. A
// refused take ends the relay instead, and the holder lets go.
template <typename Lock>
int takes_before_writer(Lock& lock, int readers, int rounds) {
  std::atomic<int> takes{0};
  std::atomic<int> turn{-1};  // the reader that is to take the lock next
  // Per reader, its answer to its last turn: 0 pending, 1 it holds the
  // lock, 2 the lock refused it. Only the holder that gave the turn reads it.
  std::vector<std::atomic<int>> answers(readers);
  std::atomic<bool> started{false};
  std::atomic<bool> over{false};  // no reader takes the lock any more
  int takes_at_writer = -1;

  auto hand_on = [&](int self) {
    // Holding the lock: let the next reader take it, then go.
    const int next = (self + 1) % readers;
    bool refused = false;
    if (takes.load() < rounds) {
      answers[next].store(0);
      turn.store(next, std::memory_order_release);
      while (answers[next].load(std::memory_order_acquire) == 0) std::this_thread::yield();
      refused = answers[next].load() == 2;
    }
    if (refused || takes.load() >= rounds) over.store(true);
    lock.unlock_shared();
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      if (r == 0) {
        lock.lock_shared();
        takes.fetch_add(1);
        started.store(true, std::memory_order_release);
        hand_on(r);
      }
      while (!over.load()) {
        if (turn.load(std::memory_order_acquire) != r) {
          std::this_thread::yield();
          continue;
        }
        turn.store(-1);
        if (!lock.try_lock_shared()) {
          answers[r].store(2, std::memory_order_release);
          return;
        }
        takes.fetch_add(1);
        answers[r].store(1, std::memory_order_release);
        hand_on(r);
      }
    });
  }
  std::thread writer([&] {
    wait_until(started);
    std::unique_lock exclusive(lock);
    takes_at_writer = takes.load();
  });
  for (std::thread& thread : threads) thread.join();
  writer.join();
  return takes_at_writer;
}

TEST(WriterFirstMutex, AWaitingWriterGetsInBeforeReadersThatComeAfterIt) {
  // On a lock that prefers readers the writer gets in only after the last
  // of the rounds.
  constexpr int ROUNDS = 20'000;
  WriterFirstMutex lock;
  const int takes = takes_before_writer(lock, 3, ROUNDS);
  EXPECT_GE(takes, 1);
  EXPECT_LT(takes, ROUNDS / 2);
}

TEST(WriterFirstMutex, SharedHoldersShareAndExcludeTheWriter) {
  WriterFirstMutex lock;
  {
    std::shared_lock first(lock);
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
        if ((i + t) % 8 == 0) {
          std::unique_lock exclusive(lock);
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
