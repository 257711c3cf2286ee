// Watch callbacks: a reader asks its directory to call it after "meta.json"
// changed. The registry holds callbacks weakly: a callback stays registered
// exactly as long as a WatchHandle to it lives.
//
// Callback threads never outlive their subscriptions: when the last copy of
// a handle goes, its callback is no longer called, and every broadcast
// thread started before is joined, so a call already under way has ended
// when the release returns. A callback may release its own handle (or any
// other): its own thread is then left to end on its own a moment later.
// Nothing that a callback waits for may be held while releasing a handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "scrivel/future_result/future_result.h"

namespace scrivel::directory {

// A callable taking and returning nothing, callable from any thread.
class WatchCallback {
 public:
  explicit WatchCallback(std::function<void()> f) : f_(std::move(f)) {}
  void call() const { f_(); }

 private:
  std::function<void()> f_;
};

// Keeps its callback registered while it (or a copy of it) lives.
class WatchHandle {
 public:
  WatchHandle() = default;
  // A handle that keeps nothing registered.
  static WatchHandle empty() { return WatchHandle(); }

  // This handle, keeping `keep_alive` (the thread that looks for changes)
  // until just after its subscription is released.
  WatchHandle keeping(std::shared_ptr<const void> keep_alive) && {
    keep_alive_ = std::move(keep_alive);
    return std::move(*this);
  }

  struct Subscription;

 private:
  friend class WatchCallbackList;
  explicit WatchHandle(std::shared_ptr<const Subscription> subscription) : subscription_(std::move(subscription)) {}

  // Declared first, released last.
  std::shared_ptr<const void> keep_alive_;
  std::shared_ptr<const Subscription> subscription_;
};

class WatchCallbackList {
 public:
  WatchCallbackList();

  WatchHandle subscribe(WatchCallback callback);
  // The live callbacks, in list order; dead entries are dropped on the way
  // (the last entry moves into their place).
  std::vector<std::shared_ptr<const WatchCallback>> list_callback();
  // Calls every live callback once, in list order, on a new thread named
  // "watch-callbacks", and returns at once. The result completes when all
  // were called; a failing callback ends the run and the result fails with
  // "One of the callback panicked.". With no live callback the result is
  // complete at once and no thread starts. Broadcast threads that have
  // ended are joined on the way.
  future_result::FutureResult<void> broadcast();
  // Joins every broadcast thread started so far, the calling one excepted.
  void join_broadcasts() const;
  // Whether the calling thread is one of this list's broadcast threads.
  bool on_broadcast_thread() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace scrivel::directory
