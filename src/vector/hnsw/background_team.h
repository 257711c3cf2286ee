// The threads of one background build: a background merge rebuilds a graph
// as large as all its sources together, and on the work-stealing pool that
// rebuild would hold workers that the callers' own builds and searches wait
// for (a worker leaves a loop only once it has run out of the chunks it
// split off for itself). A team is a set of threads of the lowest
// scheduling priority beside the thread that installs it: while installed,
// that thread's build loops (for_chunks) run on the team, which takes only
// the cores that nothing else of the process wants, and the pool stays free.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "src/base/function_ref.h"

namespace ruvonex::vector::hnsw::background {

// Thrown out of a team's loop once its stop flag is set.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "background build cancelled"; }
};

// While alive, a set `stop` makes throw_if_cancelled() on the calling
// thread throw Cancelled: the background merge installs one on its thread,
// and the build, the reordering and the segment write it runs there look at
// it between steps. Scopes nest; the innermost counts.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>& stop) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Throws Cancelled when the calling thread's cancel scope has been stopped;
// nothing without a scope. One thread-local read and one relaxed load: loops
// call it once every CANCEL_CHECK_INTERVAL items, not per item.
void throw_if_cancelled();

inline constexpr std::size_t CANCEL_CHECK_INTERVAL = 256;

// Gives the calling thread the lowest scheduling priority; threads it
// starts afterwards inherit it. Failure leaves the priority as it was.
void lower_current_thread_priority() noexcept;

class Team {
 public:
  using Chunk = base::FunctionRef<void(std::size_t, std::size_t)>;

  // `helpers` threads beside the installing one. A set `*stop` (when given)
  // ends the running loop after its current chunks with Cancelled.
  Team(std::size_t helpers, const std::atomic<bool>* stop = nullptr);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // chunk(b, e) for consecutive chunks of at most grain indices covering
  // [begin, end), on the helpers and the calling thread; returns once all
  // have ended. The first exception of a chunk stops the handing out of
  // chunks and is rethrown here.
  void run(std::size_t begin, std::size_t end, std::size_t grain, Chunk chunk);

  std::size_t helpers() const { return threads_.size(); }

  // As many helpers as the pool has threads beside the caller's.
  static std::size_t default_helpers();

 private:
  void helper_loop();
  void work();

  const std::atomic<bool>* stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;  // Guarded by mutex_; one per loop
  std::size_t running_ = 0;       // Guarded by mutex_: helpers still in the loop
  bool shutdown_ = false;         // Guarded by mutex_
  std::exception_ptr error_;      // Guarded by mutex_
  std::atomic<bool> failed_{false};

  // The loop being run; written under mutex_ before its generation starts.
  std::atomic<std::size_t> next_{0};
  std::size_t end_ = 0;
  std::size_t grain_ = 1;
  const Chunk* chunk_ = nullptr;

  std::vector<std::thread> threads_;
};

// While alive, the calling thread's for_chunks loops run on `team`.
class Installed {
 public:
  explicit Installed(Team& team);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Team* previous_;
};

namespace detail {
// The team installed on the calling thread, or nullptr.
Team* installed_team() noexcept;
// Whether the calling thread is a team's helper.
bool in_team() noexcept;
}  // namespace detail

// body(b, e) over [begin, end) in chunks of at least grain indices (at most
// grain on a team): on the calling thread's team when one is installed,
// inline on a team's helper, else on the work-stealing pool.
template <class Body>
void for_chunks(std::size_t begin, std::size_t end, std::size_t grain, const Body& body) {
  if (begin >= end) return;
  if (Team* team = detail::installed_team()) {
    team->run(begin, end, grain, body);
  } else if (detail::in_team()) {
    body(begin, end);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  }
}

}  // namespace ruvonex::vector::hnsw::background
