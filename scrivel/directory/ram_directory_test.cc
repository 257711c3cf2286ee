/*
 * Exercises an in-memory directory in three independent tests: which writes reach a watcher, when
 * written bytes become readable, and how a second request for a held lock ends. Each test builds
 * its own directory, so no files, watchers or locks carry over.
 */
#include "scrivel/directory/ram_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace scrivel::directory::ram_directory_test {
namespace {

TEST(RamDirectory, OnlyAtomicWritesOfMetaJsonNotify) {
  auto dir = RamDirectory::create();
  std::atomic<int> calls = 0;
  // Declared after calls, so it is released first; the release joins broadcast threads that might
  // still increment the counter.
  const WatchHandle handle = dir.watch(WatchCallback([&] { ++calls; }));
  dir.atomic_write("other", std::vector<std::uint8_t>{1});
  auto writer = dir.open_write("meta.json");
  writer->terminate();
  dir.delete_file("meta.json");
  EXPECT_EQ(calls.load(), 0);
  dir.atomic_write("meta.json", std::vector<std::uint8_t>{1});
  // The callback runs on another thread, so poll for up to 500 pauses of 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  // The fourth byte was never flushed, so the length stays 3.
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
}  // namespace scrivel::directory::ram_directory_test
