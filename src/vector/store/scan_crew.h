// A few threads that share one short scan with the thread that asks for it,
// for searches that come one after another from an outside thread.
//
// A scan of a few thousand rows takes about a tenth of a millisecond: a pool
// whose threads have gone to sleep wakes them more slowly than that on a
// quiet machine, and the caller ends up doing the work alone. The crew's
// threads keep watching for the next scan for a short while after each one,
// so back-to-back searches find them awake; then they sleep until asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "src/base/function_ref.h"

namespace ruvonex::vector::store {

class ScanCrew {
 public:
  // A crew of `helpers` threads, started on first use of run().
  explicit ScanCrew(std::size_t helpers);
  ScanCrew(const ScanCrew&) = delete;
  ScanCrew& operator=(const ScanCrew&) = delete;
  // Stops the threads; no run() may be under way.
  ~ScanCrew();

  // The process's crew: one helper per processor the pool may use, but one.
  // Never destroyed, so that a search at exit finds it. A child process
  // made by fork gets a crew of its own on first use.
  static ScanCrew& shared();

  // Runs work(0) on the calling thread while helpers that are free run
  // work(1), work(2), ... up to work(parts - 1) at most, and returns the
  // number of parts run once every one has returned (a helper may take two
  // parts of one run, one after the other). Parts that no helper took are not run: work is expected to
  // share its items out dynamically, so that the calling thread's part
  // does whatever the others leave. While another thread's run is under
  // way, only work(0) runs, here. An exception of a helper's work reaches
  // the caller once every part has returned.
  std::size_t run(std::size_t parts, base::FunctionRef<void(std::size_t)> work);

 private:
  struct Job {
    Job(base::FunctionRef<void(std::size_t)> w, std::size_t p) : work(w), parts(p) {}
    base::FunctionRef<void(std::size_t)> work;
    std::size_t parts;
    std::atomic<std::size_t> finished{0};
    std::exception_ptr error;  // the first helper's exception
    std::mutex error_mutex;
  };

  void start();
  void serve();
  void join_job();
  // Wakes the helpers that went to sleep; generation_ was bumped first.
  void wake_sleepers();

  const std::size_t helpers_;
  std::once_flag started_;
  std::mutex busy_;  // held by the thread whose run() is under way
  // Bumped once per run; helpers watch it, then sleep on wake_ until it
  // changes. Both counters change by sequentially consistent operations, so
  // a bump either meets the sleeper counted or the sleeper meets the bump.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::size_t> sleepers_{0};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> running_helpers_{0};
  // The next part to hand out; CLOSED and above once the run's caller has
  // finished its own part and no more helpers may join.
  std::atomic<std::size_t> next_part_;
  std::atomic<Job*> job_{nullptr};
};

}  // namespace ruvonex::vector::store
