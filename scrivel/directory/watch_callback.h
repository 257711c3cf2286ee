// Watch callbacks: a reader asks its directory to call it after "meta.json"
// changed. The registry holds callbacks weakly: a callback stays registered
// exactly as long as a WatchHandle (or another strong reference) to it lives.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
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

// Keeps its callback registered while it lives.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<const WatchCallback> callback)
      : callback_(std::move(callback)) {}
  // A handle whose callback stays registered for the rest of the process.
  static WatchHandle empty() { return WatchHandle(); }

 private:
  std::shared_ptr<const WatchCallback> callback_;
};

class WatchCallbackList {
 public:
  WatchHandle subscribe(WatchCallback callback);
  // The live callbacks, in list order; dead entries are dropped on the way
  // (the last entry moves into their place).
  std::vector<std::shared_ptr<const WatchCallback>> list_callback();
  // Calls every live callback once, in list order, on a new thread named
  // "watch-callbacks", and returns at once. The result completes when all
  // were called; a failing callback ends the run and the result fails with
  // "One of the callback panicked.". With no live callback the result is
  // complete at once and no thread starts.
  future_result::FutureResult<void> broadcast();

 private:
  std::shared_mutex mutex_;
  std::vector<std::weak_ptr<const WatchCallback>> router_;  // guarded by mutex_
};

}  // namespace scrivel::directory
