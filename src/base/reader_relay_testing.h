// Test support: readers that keep a read-write lock shared back to back
// while a writer asks for it.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ruvonex::base::testing {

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
    while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
    std::unique_lock exclusive(lock);
    takes_at_writer = takes.load();
  });
  for (std::thread& thread : threads) thread.join();
  writer.join();
  return takes_at_writer;
}

}  // namespace ruvonex::base::testing
