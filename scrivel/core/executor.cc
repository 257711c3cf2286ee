#include "scrivel/core/executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "src/base/thread_name.h"

namespace scrivel::core {

struct ThreadPool::Shared {
  std::mutex mutex;
  std::condition_variable work;             // a job was queued, or stopping
  std::condition_variable done;             // a job finished
  std::deque<std::function<void()>> queue;  // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  std::vector<std::thread> threads;         // guarded by mutex; taken by the shutdown
  std::vector<std::thread::id> worker_ids;  // fixed once built
  std::size_t named = 0;                    // guarded by mutex; threads that have taken their name
};

namespace {

// Runs one queued job, if any; the lock is released while it runs.
bool run_one(ThreadPool::Shared& shared, std::unique_lock<std::mutex>& lock) {
  if (shared.queue.empty()) return false;
  std::function<void()> job = std::move(shared.queue.front());
  shared.queue.pop_front();
  lock.unlock();
  job();
  // Released unlocked: the job may hold the last handle on the pool.
  job = nullptr;
  lock.lock();
  return true;
}

void stop(ThreadPool::Shared& shared) {
  // Taken out under the lock: of two callers only the first joins.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared.mutex);
    shared.stopping = true;
    threads.swap(shared.threads);
  }
  shared.work.notify_all();
  for (std::thread& t : threads) {
    // A thread cannot join itself; it holds the shared state and ends once
    // the queue is empty.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::vector<std::string> numbered_names(std::size_t num_threads, const std::string& prefix) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < num_threads; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// Swallows whatever a job throws: a pool thread must survive it.
void run_guarded(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (...) {
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t num_threads, const std::string& prefix)
    : ThreadPool(numbered_names(num_threads, prefix)) {}

ThreadPool::ThreadPool(const std::vector<std::string>& thread_names) : shared_(std::make_shared<Shared>()) {
  for (const std::string& name : thread_names) {
    try {
      shared_->threads.emplace_back([shared = shared_, name] {
        ruvonex::base::set_current_thread_name(name);
        std::unique_lock lock(shared->mutex);
        ++shared->named;
        shared->done.notify_all();
        for (;;) {
          shared->work.wait(lock, [&] { return !shared->queue.empty() || shared->stopping; });
          if (!run_one(*shared, lock)) return;  // stopping with nothing queued
        }
      });
    } catch (const std::system_error& e) {
      stop(*shared_);
      throw error::ScrivelError::system_error(e.what());
    }
    shared_->worker_ids.push_back(shared_->threads.back().get_id());
  }
  // The pool is whole, names included, once built.
  std::unique_lock lock(shared_->mutex);
  shared_->done.wait(lock, [&] { return shared_->named == thread_names.size(); });
}

ThreadPool::~ThreadPool() { stop(*shared_); }

void ThreadPool::shut_down() { stop(*shared_); }

std::size_t ThreadPool::num_threads() const { return shared_->worker_ids.size(); }

void ThreadPool::run_all(std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  auto remaining = std::make_shared<std::size_t>(jobs.size());  // guarded by mutex
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) {
    // No thread may be left to take them.
    lock.unlock();
    for (const auto& job : jobs) run_guarded(job);
    return;
  }
  for (auto& job : jobs) {
    shared_->queue.push_back([this, remaining, job = std::move(job)] {
      // Executor::map catches and reports inside its jobs, so nothing is
      // lost here.
      run_guarded(job);
      std::lock_guard inner(shared_->mutex);
      if (--*remaining == 0) shared_->done.notify_all();
    });
  }
  shared_->work.notify_all();
  const bool is_worker = std::find(shared_->worker_ids.begin(), shared_->worker_ids.end(),
                                   std::this_thread::get_id()) != shared_->worker_ids.end();
  while (*remaining != 0) {
    if (is_worker && run_one(*shared_, lock)) continue;
    shared_->done.wait(lock,
                       [&] { return *remaining == 0 || (is_worker && !shared_->queue.empty()); });
  }
}

void ThreadPool::spawn(std::function<void()> job) {
  // Released outside the lock: it may hold the last handle on the pool.
  std::function<void()> refused;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) {
      refused = std::move(job);
    } else {
      shared_->queue.push_back([job = std::move(job)] { run_guarded(job); });
    }
  }
  if (refused) return;
  shared_->work.notify_one();
}

}  // namespace scrivel::core
