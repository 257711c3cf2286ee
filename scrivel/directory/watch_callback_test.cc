#include "scrivel/directory/watch_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace scrivel::directory::watch_callback_test {
namespace {

TEST(WatchCallbackList, CallsOnlyLiveCallbacksAndReportsFailures) {
  WatchCallbackList list;
  EXPECT_NO_THROW(list.broadcast().wait());  // nothing to call

  std::atomic<int> a = 0, b = 0;
  std::optional<WatchHandle> handle_a = list.subscribe(WatchCallback([&] { ++a; }));
  const WatchHandle handle_b = list.subscribe(WatchCallback([&] { ++b; }));
  handle_a.reset();
  list.broadcast().wait();
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 1);
  EXPECT_EQ(list.list_callback().size(), 1u);

  const WatchHandle failing =
      list.subscribe(WatchCallback([] { throw std::runtime_error("boom"); }));
  try {
    list.broadcast().wait();
    ADD_FAILURE();
  } catch (const error::ScrivelError& e) {
    EXPECT_STREQ(e.what(), "System error.'One of the callback panicked.'");
  }
  EXPECT_EQ(b.load(), 2);  // listed before the failing one
}

// A release waits for the call under way and keeps every later one from
// happening, so what the callback uses may go right after it.
TEST(WatchCallbackList, ReleaseWaitsForTheCallUnderWayAndStopsLaterCalls) {
  WatchCallbackList list;
  std::atomic<bool> entered = false, done = false;
  std::atomic<int> calls = 0;
  std::optional<WatchHandle> handle = list.subscribe(WatchCallback([&] {
    ++calls;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
  }));
  auto first = list.broadcast();
  while (!entered) std::this_thread::yield();
  handle.reset();
  EXPECT_TRUE(done.load());
  std::move(first).wait();
  list.broadcast().wait();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(list.list_callback().empty());
}

// A callback may release its own handle and those of callbacks listed after
// it (which are then not called) without waiting for itself.
TEST(WatchCallbackList, CallbackMayReleaseHandlesFromItsOwnThread) {
  WatchCallbackList list;
  std::optional<WatchHandle> own, later;
  std::atomic<int> own_calls = 0, later_calls = 0;
  own = list.subscribe(WatchCallback([&] {
    ++own_calls;
    own.reset();
    later.reset();
  }));
  later = list.subscribe(WatchCallback([&] { ++later_calls; }));
  list.broadcast().wait();
  list.broadcast().wait();
  EXPECT_EQ(own_calls.load(), 1);
  EXPECT_EQ(later_calls.load(), 0);
  EXPECT_TRUE(list.list_callback().empty());
}

}  // namespace
}  // namespace scrivel::directory::watch_callback_test
