#include "scrivel/reader/warming.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "scrivel/error/error.h"

namespace scrivel::reader {

using error::ScrivelError;

namespace {

// What the collection thread and the state share: the state may go first.
struct GcStop {
  std::mutex mutex;              // pairs with wake
  std::condition_variable wake;  // notified when stopping is set
  bool stopping = false;         // guarded by mutex
};

}  // namespace

struct WarmingState::Inner {
  Inner() = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // Stops the collection thread and joins it; on that thread itself (its
  // tick held the last reference) it ends on its own right after.
  ~Inner() {
    {
      std::lock_guard lock(gc_stop->mutex);
      gc_stop->stopping = true;
    }
    gc_stop->wake.notify_all();
    if (!gc.joinable()) return;
    if (gc.get_id() == std::this_thread::get_id()) {
      gc.detach();
    } else {
      gc.join();
    }
  }

  const std::shared_ptr<GcStop> gc_stop = std::make_shared<GcStop>();
  std::thread gc;    // the collection thread, once started
  std::mutex mutex;  // guards every field below
  std::size_t num_warming_threads;
  std::vector<std::weak_ptr<Warmer>> warmers;  // registration order
  bool gc_thread = false;                      // started
  std::set<std::uint64_t> warmed_generation_ids;
  std::shared_ptr<GenerationInventory> searcher_generation_inventory;

  // The live warmers, in order; the dead ones leave the list.
  std::vector<std::shared_ptr<Warmer>> pruned_warmers() {
    std::vector<std::shared_ptr<Warmer>> live;
    std::vector<std::weak_ptr<Warmer>> kept;
    for (const auto& weak : warmers) {
      if (std::shared_ptr<Warmer> warmer = weak.lock()) {
        kept.push_back(warmer);
        live.push_back(std::move(warmer));
      }
    }
    warmers = std::move(kept);
    return live;
  }

  // One collection pass; the caller holds mutex.
  void gc_maybe() {
    const std::vector<TrackedGeneration> live = searcher_generation_inventory->list();
    std::set<std::uint64_t> live_ids;
    for (const TrackedGeneration& g : live) live_ids.insert(g->generation_id());
    const bool any_died = std::any_of(warmed_generation_ids.begin(), warmed_generation_ids.end(),
                                      [&](std::uint64_t id) { return !live_ids.contains(id); });
    if (!any_died) return;
    for (const std::shared_ptr<Warmer>& warmer : pruned_warmers()) warmer->garbage_collect(live);
    warmed_generation_ids = std::move(live_ids);
  }
};

namespace {

void gc_loop(std::weak_ptr<WarmingState::Inner> weak_state, GcStop& stop) {
  using Clock = std::chrono::steady_clock;
  constexpr auto INTERVAL = std::chrono::seconds(1);
  auto due = Clock::now() + INTERVAL;
  for (;;) {
    {
      std::unique_lock lock(stop.mutex);
      if (stop.wake.wait_until(lock, due, [&] { return stop.stopping; })) return;
    }
    // A slow pass delays the next tick rather than causing back-to-back passes.
    due = std::max(due, Clock::now()) + INTERVAL;
    std::shared_ptr<WarmingState::Inner> state = weak_state.lock();
    if (!state) return;
    try {
      std::lock_guard lock(state->mutex);
      state->gc_maybe();
    } catch (...) {
      // A failing pass ends that pass only.
    }
  }
}

void start_gc_thread_maybe(WarmingState::Inner& inner, const std::shared_ptr<WarmingState::Inner>& shared) {
  if (inner.gc_thread) return;
  try {
    inner.gc = std::thread([weak = std::weak_ptr<WarmingState::Inner>(shared), stop = inner.gc_stop]() mutable {
      ::pthread_setname_np(::pthread_self(), "scrivel-warm-gc");
      try {
        gc_loop(std::move(weak), *stop);
      } catch (...) {
        // Nothing may escape a thread; the collection simply stops.
      }
    });
  } catch (const std::system_error&) {
    throw ScrivelError::system_error("Failed to spawn warmer GC thread");
  }
  inner.gc_thread = true;
}

}  // namespace

core::Executor warming_executor(std::size_t num_threads) {
  if (num_threads <= 1) return core::Executor::single_thread();
  return core::Executor::multi_thread(num_threads, "scrivel-warm-");
}

WarmingState::WarmingState(std::size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                           std::shared_ptr<GenerationInventory> inventory)
    : inner_(std::make_shared<Inner>()) {
  inner_->num_warming_threads = num_warming_threads;
  inner_->warmers = std::move(warmers);
  inner_->searcher_generation_inventory = std::move(inventory);
}

void WarmingState::warm_new_searcher_generation(const Searcher& searcher) const {
  std::lock_guard lock(inner_->mutex);
  std::vector<std::shared_ptr<Warmer>> warmers = inner_->pruned_warmers();
  if (warmers.empty()) return;
  start_gc_thread_maybe(*inner_, inner_);
  // Recorded before warming: a generation whose warming fails is found dead
  // by the next collection pass.
  inner_->warmed_generation_ids.insert(searcher.generation().generation_id());
  const std::size_t num_threads = std::min(inner_->num_warming_threads, warmers.size());
  const core::Executor executor = warming_executor(num_threads);
  executor.map(
      [&](const std::shared_ptr<Warmer>& warmer) {
        warmer->warm(searcher);
        return true;
      },
      std::move(warmers));
}

std::set<std::uint64_t> WarmingState::warmed_generation_ids() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->warmed_generation_ids;
}

bool WarmingState::gc_thread_started() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->gc_thread;
}

}  // namespace scrivel::reader
