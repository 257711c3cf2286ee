/*
 * Runs one loop at a time on a fixed set of low-priority threads together with the calling thread.
 * run() publishes the loop under the mutex and raises the generation, which wakes the helpers; all
 * threads then claim chunks from one atomic counter, and run() returns after the last helper has
 * checked out. Thread-local pointers record which team and which stop flag apply to the current
 * thread, and scope objects set and restore them.
 */
#include "src/vector/hnsw/background_team.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "src/base/thread_name.h"

namespace ruvonex::vector::hnsw::background {
namespace {

// The nice value of a team's threads: the lowest priority there is.
constexpr int TEAM_NICE = 19;

thread_local Team* thread_team = nullptr;
thread_local bool thread_is_helper = false;
thread_local const std::atomic<bool>* thread_stop = nullptr;

}  // namespace

void lower_current_thread_priority() noexcept {
  // On Linux a thread's nice value is its own: PRIO_PROCESS with a thread
  // id sets that thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, TEAM_NICE);
}

CancelScope::CancelScope(const std::atomic<bool>& stop) noexcept : previous_(thread_stop) {
  thread_stop = &stop;
}

CancelScope::~CancelScope() { thread_stop = previous_; }

void throw_if_cancelled() {
  const std::atomic<bool>* stop = thread_stop;
  // Relaxed order is enough, because the flag guards no other data.
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Cancelled();
}

namespace detail {
Team* installed_team() noexcept { return thread_team; }
bool in_team() noexcept { return thread_is_helper; }
}  // namespace detail

std::size_t Team::default_helpers() {
  const int threads = tbb::info::default_concurrency();
  // The calling thread also works, so 8 pool threads give 7 helpers and a single one gives none.
  return threads > 1 ? static_cast<std::size_t>(threads - 1) : 0;
}

Team::Team(std::size_t helpers, const std::atomic<bool>* stop) : stop_(stop) {
  threads_.reserve(helpers);
  try {
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { helper_loop(); });
  } catch (const std::system_error&) {
    // Fewer helpers: the loops run on those there are and the caller.
  }
}

Team::~Team() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a helper between its check and its sleep cannot miss the wake-up.
    shutdown_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Team::helper_loop() {
  thread_is_helper = true;
  lower_current_thread_priority();
  base::set_current_thread_name("ruvonex-merge");
  // Starting at zero lets a helper that begins late still join the first loop, which already
  // counts it in running_.
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return shutdown_ || generation_ != seen; });
      if (shutdown_) return;
      seen = generation_;
    }
    work();
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    done_.notify_all();
  }
}

void Team::work() {
  // Read without the mutex: run() set it before raising the generation and clears it only after
  // running_ reaches zero.
  const Chunk& chunk = *chunk_;
  for (;;) {
    if (failed_.load(std::memory_order_relaxed)) return;
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return;
    // Each claim is a separate range: [0, 10) with grain 4 gives 0-4, 4-8 and 8-10, and the next
    // claim, 12, ends the thread's work.
    const std::size_t b = next_.fetch_add(grain_, std::memory_order_relaxed);
    if (b >= end_) return;
    try {
      chunk(b, std::min(end_, b + grain_));
    } catch (...) {
      std::lock_guard lock(mutex_);
      // Later errors are dropped; chunks already claimed still run to their end.
      if (!error_) error_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }
}

void Team::run(std::size_t begin, std::size_t end, std::size_t grain, Chunk chunk) {
  if (begin >= end) return;
  {
    std::lock_guard lock(mutex_);
    next_.store(begin, std::memory_order_relaxed);
    end_ = end;
    grain_ = std::max<std::size_t>(grain, 1);
    chunk_ = &chunk;
    error_ = nullptr;
    failed_.store(false, std::memory_order_relaxed);
    // Every helper must check out, even one that wakes too late to get a chunk.
    running_ = threads_.size();
    ++generation_;
  }
  wake_.notify_all();
  // The installing thread runs chunks too; its own loops inside them
  // (none in the build) would run inline.
  const bool was_helper = thread_is_helper;
  thread_is_helper = true;
  Team* const self = thread_team;
  // With no team visible, a nested for_chunks runs inline; a nested run() on this team would
  // overwrite the state of the loop in progress.
  thread_team = nullptr;
  work();
  thread_team = self;
  thread_is_helper = was_helper;
  std::exception_ptr error;
  {
    std::unique_lock lock(mutex_);
    // The helpers use the caller's chunk by pointer, so returning earlier would leave it dangling.
    done_.wait(lock, [&] { return running_ == 0; });
    chunk_ = nullptr;
    error = error_;
  }
  if (error) std::rethrow_exception(error);
  // A stop that arrives after the last chunk still counts as a cancellation; a chunk's own error
  // goes first.
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) throw Cancelled();
}

Installed::Installed(Team& team) : previous_(thread_team) { thread_team = &team; }

Installed::~Installed() { thread_team = previous_; }

}  // namespace ruvonex::vector::hnsw::background
