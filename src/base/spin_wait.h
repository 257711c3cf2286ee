// Waiting by spinning, for the short waits where blocking costs more than
// the wait: the processor's pause hint, a pause-then-yield backoff, and a
// poll bounded by time.
#pragma once

#include <chrono>
#include <thread>

namespace ruvonex::base {

// Tells the processor that this thread is in a wait loop: it spends less
// power and gives a sibling hardware thread the core's resources, and the
// loop's exit is not slowed by a mispredicted memory order. Does nothing on
// processors without such a hint.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// The backoff of one wait: each once() pauses, and after the first
// `pauses` calls gives up the core instead, so that a thread the waiter
// waits for, preempted on a busy machine, gets to run.
class SpinWait {
 public:
  explicit SpinWait(unsigned pauses) : pauses_(pauses) {}

  void once() {
    if (spins_ < pauses_) {
      ++spins_;
      cpu_pause();
    } else {
      std::this_thread::yield();
    }
  }
  // Whether once() now yields.
  bool yielding() const { return spins_ >= pauses_; }

 private:
  const unsigned pauses_;
  unsigned spins_ = 0;  // pauses made
};

// Calls done() until it returns true or `limit` has passed, pausing after
// each call and reading the clock after every `pauses_per_clock_read` of
// them; returns whether done() held. done() is called at least once, and
// once more after the time is up.
template <class Done>
bool spin_until(std::chrono::steady_clock::duration limit, unsigned pauses_per_clock_read, const Done& done) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (unsigned i = 0; i < pauses_per_clock_read; ++i) {
      if (done()) return true;
      cpu_pause();
    }
    if (std::chrono::steady_clock::now() - start >= limit) return done();
  }
}

}  // namespace ruvonex::base
