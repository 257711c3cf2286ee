#include "src/vector/store/scan_crew.h"

#include <pthread.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "src/base/spin_wait.h"
#include "src/base/thread_name.h"

namespace ruvonex::vector::store {
namespace {

// Part numbers from here on mean the run is closed to helpers.
constexpr std::size_t CLOSED = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);

// How long a helper keeps watching for the next run after one: longer than
// the caller's own work between back-to-back searches, short enough that an
// idle process gives its processors back at once.
constexpr auto WATCH = std::chrono::microseconds(200);

// Pauses between two clock reads while watching: a clock read costs more
// than a look at the generation.
constexpr unsigned PAUSES_PER_CLOCK_READ = 64;

}  // namespace

ScanCrew::ScanCrew(std::size_t helpers) : helpers_(helpers), next_part_(CLOSED) {}

ScanCrew::~ScanCrew() {
  stopping_.store(true);
  generation_.fetch_add(1);
  wake_sleepers();
  // No pause first: a helper may have to wake from its sleep before it
  // leaves, which takes far longer than a spin.
  base::SpinWait wait(0);
  while (running_helpers_.load(std::memory_order_acquire) != 0) wait.once();
}

namespace {

// The machine's count, not the current arena's: a search may first come
// from within a smaller arena. Each run takes at most as many parts as its
// caller's arena allows.
ScanCrew* new_shared_crew() {
  return new ScanCrew(static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()) - 1));
}

std::atomic<ScanCrew*> shared_crew{nullptr};

// A child process has none of its parent's helper threads, and may have
// copied a lock that one of them held: it starts a crew of its own. The
// parent's is left as it is, unused.
void crew_after_fork_in_child() { shared_crew.store(nullptr); }

}  // namespace

ScanCrew& ScanCrew::shared() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, crew_after_fork_in_child);
    return true;
  }();
  (void)registered;
  ScanCrew* crew = shared_crew.load(std::memory_order_acquire);
  if (crew != nullptr) return *crew;
  ScanCrew* made = new_shared_crew();
  if (shared_crew.compare_exchange_strong(crew, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread's crew came first; this one never started
  return *crew;
}

void ScanCrew::start() {
  for (std::size_t i = 0; i < helpers_; ++i) {
    running_helpers_.fetch_add(1, std::memory_order_relaxed);
    try {
      // Detached: a helper owns nothing but its place in running_helpers_,
      // which the destructor waits to see given back.
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      // Fewer helpers than asked for: the callers' own parts do the rest.
      running_helpers_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
}

void ScanCrew::serve() {
  base::set_current_thread_name("scan-crew");
  // A helper that starts late may first see the bump that asked it to
  // stop: stopping_ is set before that bump, so it is read after each look
  // at the generation.
  std::uint32_t seen = generation_.load();
  while (!stopping_.load()) {
    std::uint32_t now = generation_.load();
    if (now == seen) {
      base::spin_until(WATCH, PAUSES_PER_CLOCK_READ, [&] {
        now = generation_.load(std::memory_order_acquire);
        return now != seen;
      });
      if (now == seen) {
        std::unique_lock lock(sleep_mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] { return generation_.load() != seen || stopping_.load(); });
        sleepers_.fetch_sub(1);
        now = generation_.load();
      }
    }
    seen = now;
    if (stopping_.load()) break;
    join_job();
  }
  running_helpers_.fetch_sub(1, std::memory_order_release);
}

void ScanCrew::join_job() {
  // A part claimed here belongs to whichever run is open now, maybe a later
  // one than the bump that woke this thread: the run's caller counts it
  // among the parts handed out and waits for it either way.
  const std::size_t part = next_part_.fetch_add(1, std::memory_order_acq_rel);
  if (part >= CLOSED) return;
  Job& job = *job_.load(std::memory_order_acquire);
  if (part < job.parts) {
    try {
      job.work(part);
    } catch (...) {
      std::lock_guard lock(job.error_mutex);
      if (!job.error) job.error = std::current_exception();
    }
  }
  // The last touch of the job: its caller may return once it sees this.
  job.finished.fetch_add(1, std::memory_order_release);
}

void ScanCrew::wake_sleepers() {
  if (sleepers_.load() == 0) return;
  // Taken so that a helper between counting itself and waiting is waiting
  // by the time the notice goes out.
  { std::lock_guard lock(sleep_mutex_); }
  wake_.notify_all();
}

std::size_t ScanCrew::run(std::size_t parts, base::FunctionRef<void(std::size_t)> work) {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (parts <= 1 || helpers_ == 0 || !busy.owns_lock()) {
    work(0);
    return 1;
  }
  std::call_once(started_, [this] { start(); });
  Job job(work, parts);
  job_.store(&job, std::memory_order_relaxed);
  next_part_.store(1, std::memory_order_release);
  generation_.fetch_add(1);
  wake_sleepers();

  std::exception_ptr own_error;
  try {
    work(0);
  } catch (...) {
    own_error = std::current_exception();
  }
  // Every claim from here on finds the run closed; those before it are the
  // helpers to wait for, including claims past `parts`, which run nothing.
  const std::size_t handed_out = next_part_.exchange(CLOSED, std::memory_order_acq_rel) - 1;
  // Pauses without yielding: each part handed out is being worked on by
  // a running helper, and the caller returns the moment the last is done.
  while (job.finished.load(std::memory_order_acquire) != handed_out) base::cpu_pause();
  job_.store(nullptr, std::memory_order_relaxed);
  if (own_error) std::rethrow_exception(own_error);
  if (job.error) std::rethrow_exception(job.error);
  return 1 + std::min(handed_out, parts - 1);
}

}  // namespace ruvonex::vector::store
