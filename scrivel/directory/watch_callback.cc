#include "scrivel/directory/watch_callback.h"

#include <mutex>
#include <thread>

#include "src/base/thread_name.h"

namespace scrivel::directory {

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto strong = std::make_shared<const WatchCallback>(std::move(callback));
  std::unique_lock lock(mutex_);
  router_.push_back(strong);
  return WatchHandle(std::move(strong));
}

std::vector<std::shared_ptr<const WatchCallback>> WatchCallbackList::list_callback() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
  std::unique_lock lock(mutex_);
  std::size_t i = 0;
  while (i < router_.size()) {
    if (auto callback = router_[i].lock()) {
      live.push_back(std::move(callback));
      ++i;
    } else {
      router_[i] = std::move(router_.back());
      router_.pop_back();
    }
  }
  return live;
}

future_result::FutureResult<void> WatchCallbackList::broadcast() {
  auto callbacks = list_callback();
  auto [result, sender] =
      future_result::FutureResult<void>::create("One of the callback panicked.");
  if (callbacks.empty()) {
    sender.send();
    return std::move(result);
  }
  try {
    std::thread([callbacks = std::move(callbacks), sender = std::move(sender)]() mutable {
      ruvonex::base::set_current_thread_name("watch-callbacks");
      // A failing callback drops the sender unsent: the result reports it.
      try {
        for (const auto& callback : callbacks) callback->call();
        sender.send();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The sender went with the thread's arguments: the result reports it.
  }
  return std::move(result);
}

}  // namespace scrivel::directory
