// Executor: runs one operation over a list of inputs, on the calling thread
// or as parallel jobs on a pool of named threads, and returns the results in
// input order or the first error.
//
// The operation reports an error by throwing ScrivelError. Any other
// exception is fatal: on the pool it is rethrown to the caller once every
// job has finished.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/error/error.h"

namespace scrivel::core {

// Worker threads taking queued jobs first in, first out. When the pool is
// shut down (at the latest when it goes), its threads finish the jobs
// already queued and end; they are joined, except the pool's own thread
// when the shutdown comes from one of its jobs, which ends on its own.
class ThreadPool {
 public:
  // Exactly n threads named prefix + index ("scrivel-warm-0", ...). Throws
  // ScrivelError (SystemError with the system's text) when a thread cannot
  // start; the threads already started are stopped.
  ThreadPool(std::size_t num_threads, const std::string& prefix);
  // One thread per name, named exactly so (at most 15 bytes are kept).
  explicit ThreadPool(const std::vector<std::string>& thread_names);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Shuts down.
  ~ThreadPool();

  std::size_t num_threads() const;
  // Runs every job and returns when all have finished. A worker of this
  // pool that calls it runs queued jobs meanwhile; after the shutdown the
  // caller runs them itself. What a job throws is dropped: report failures
  // from inside the job.
  void run_all(std::vector<std::function<void()>> jobs);
  // Queues the job and returns at once. After the shutdown the job is
  // released unrun, on the caller's thread. What it throws is dropped:
  // report failures from inside the job.
  void spawn(std::function<void()> job);
  // Lets the threads finish what is queued and joins them; later calls
  // return at once. Must not be called while holding what a queued job
  // needs.
  void shut_down();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

class Executor {
 public:
  // Every input on the calling thread.
  static Executor single_thread() { return Executor(nullptr); }
  // A pool of num_threads threads named prefix + index. Throws ScrivelError.
  static Executor multi_thread(std::size_t num_threads, const std::string& prefix) {
    return Executor(std::make_shared<ThreadPool>(num_threads, prefix));
  }

  bool is_single_thread() const { return pool_ == nullptr; }

  // f(input) for each input, results in input order. On the calling thread
  // the first failing input's error is thrown and later inputs are skipped;
  // on the pool every input is processed and the first error to arrive is
  // thrown.
  template <typename T, typename F>
  auto map(F&& f, std::vector<T> inputs) const -> std::vector<decltype(f(std::move(inputs[0])))> {
    using R = decltype(f(std::move(inputs[0])));
    std::vector<R> results;
    results.reserve(inputs.size());
    if (!pool_) {
      for (T& input : inputs) results.push_back(f(std::move(input)));
      return results;
    }
    std::vector<std::optional<R>> slots(inputs.size());
    std::mutex mutex;
    std::optional<error::ScrivelError> first_error;  // guarded by mutex
    std::exception_ptr fatal;                        // guarded by mutex
    std::vector<std::function<void()>> jobs;
    jobs.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      jobs.push_back([&, i, input = std::make_shared<T>(std::move(inputs[i]))]() mutable {
        try {
          slots[i].emplace(f(std::move(*input)));
        } catch (const error::ScrivelError& e) {
          std::lock_guard lock(mutex);
          if (!first_error) first_error.emplace(e);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!fatal) fatal = std::current_exception();
        }
      });
    }
    pool_->run_all(std::move(jobs));
    if (fatal) std::rethrow_exception(fatal);
    if (first_error) throw *first_error;
    for (auto& slot : slots) {
      if (!slot) throw error::ScrivelError::internal_error("One of the mapped execution failed.");
      results.push_back(std::move(*slot));
    }
    return results;
  }

 private:
  explicit Executor(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<ThreadPool> pool_;  // null for the calling thread; shared by copies
};

}  // namespace scrivel::core
