#include "scrivel/directory/watch_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "scrivel/directory/ram_directory.h"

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

TEST(RamDirectory, OnlyAtomicWritesOfMetaJsonNotify) {
  auto dir = RamDirectory::create();
  std::atomic<int> calls = 0;
  const WatchHandle handle = dir.watch(WatchCallback([&] { ++calls; }));
  dir.atomic_write("other", std::vector<std::uint8_t>{1});
  auto writer = dir.open_write("meta.json");
  writer->terminate();
  dir.delete_file("meta.json");
  EXPECT_EQ(calls.load(), 0);
  dir.atomic_write("meta.json", std::vector<std::uint8_t>{1});
  for (int i = 0; i < 500 && calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
}

TEST(RamDirectory, UnflushedBytesStayInvisible) {
  auto dir = RamDirectory::create();
  auto writer = dir.open_write("f");
  writer->write_all(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(dir.open_read("f").len(), 0u);
  writer->flush();
  EXPECT_EQ(dir.open_read("f").len(), 3u);
  writer->write_all(std::vector<std::uint8_t>{4});
  writer.reset();  // released without flush
  EXPECT_EQ(dir.open_read("f").len(), 3u);
}

TEST(RamDirectory, BlockingLockGivesUpAfterItsRetries) {
  auto dir = RamDirectory::create(1);
  const DirectoryLock held = dir.acquire_lock(META_LOCK());
  const auto start = std::chrono::steady_clock::now();
  try {
    dir.acquire_lock(META_LOCK());
    ADD_FAILURE();
  } catch (const LockError& e) {
    EXPECT_EQ(e.kind(), LockError::Kind::LockBusy);
  }
  // 100 pauses of 1 ms happened.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Someone else removed the file: releasing the guard reports nothing.
  dir.delete_file(META_LOCK().filepath);
}

}  // namespace
}  // namespace scrivel::directory::watch_callback_test
