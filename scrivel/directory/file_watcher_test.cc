#include "scrivel/directory/file_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scrivel/directory/directory_testing.h"
#include "scrivel/directory/mmap_directory.h"
#include "src/base/base_testing.h"

namespace scrivel::directory::file_watcher_test {
namespace {

using ruvonex::base::testing::eventually;
using ruvonex::base::testing::TempDir;
using namespace std::chrono_literals;

using testing::bytes_of;

void put(const TempDir& tmp, const std::string& name, std::string_view content) {
  std::ofstream(tmp.file(name), std::ios::binary) << content;
}

// Number of this process's threads whose name starts with prefix.
int threads_named(const std::string& prefix) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

TEST(FileWatcher, ChecksumIgnoresLineBreaksAndNeedsUtf8) {
  TempDir tmp;
  const struct {
    std::string content;
    std::optional<std::uint32_t> same_as;  // index of an earlier case with the same checksum
  } cases[] = {
      {"{\n\"a\": 1\n}\n", std::nullopt},
      {"{\r\n\"a\": 1\r\n}", 0},
      {"{\n\"a\": 2\n}\n", std::nullopt},
  };
  std::vector<std::optional<std::uint32_t>> sums;
  for (const auto& c : cases) {
    put(tmp, "meta.json", c.content);
    sums.push_back(FileWatcher::compute_checksum(tmp.file("meta.json")));
    ASSERT_TRUE(sums.back().has_value());
    if (c.same_as) {
      EXPECT_EQ(sums.back(), sums[*c.same_as]);
    }
  }
  EXPECT_NE(sums[0], sums[2]);
  put(tmp, "meta.json", "\xff\xfe");
  EXPECT_FALSE(FileWatcher::compute_checksum(tmp.file("meta.json")).has_value());
  EXPECT_FALSE(FileWatcher::compute_checksum(tmp.file("missing")).has_value());
}

TEST(FileWatcher, BroadcastsOncePerChange) {
  TempDir tmp;
  auto dir = MmapDirectory::open(tmp.path().string(), MmapOptions{10ms});
  std::atomic<int> calls = 0;
  const WatchHandle handle = dir.watch(WatchCallback([&] { ++calls; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);  // no "meta.json" yet
  dir.atomic_write("meta.json", bytes_of("{\"opstamp\": 1}\n"));
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  dir.atomic_write("meta.json", bytes_of("{\"opstamp\": 1}\r\n"));  // same lines
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
  dir.atomic_write("meta.json", bytes_of("{\"opstamp\": 2}\n"));
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

TEST(FileWatcher, OneThreadThatEndsAtOnceWhenTheDirectoryGoes) {
  TempDir tmp;
  const std::string prefix = "thread-scrivel-";
  const int before = threads_named(prefix);
  {
    // An hour between polls: only the wake-up on release can end the thread.
    auto dir = MmapDirectory::open(tmp.path().string(), MmapOptions{std::chrono::hours(1)});
    const auto copy = dir.box_clone();
    const WatchHandle a = dir.watch(WatchCallback([] {}));
    const WatchHandle b = copy->watch(WatchCallback([] {}));
    EXPECT_TRUE(eventually([&] { return threads_named(prefix) == before + 1; }));
  }
  EXPECT_TRUE(eventually([&] { return threads_named(prefix) == before; }));
}

// The thread polls for the handles: the last one joins it, even while the
// directory stays, and a later watch starts a new one.
TEST(FileWatcher, LastHandleJoinsThePollingThread) {
  TempDir tmp;
  const std::string prefix = "thread-scrivel-";
  const int before = threads_named(prefix);
  auto dir = MmapDirectory::open(tmp.path().string(), MmapOptions{std::chrono::hours(1)});
  dir.atomic_write("meta.json", bytes_of("{}\n"));
  std::atomic<int> first_calls = 0;
  std::optional<WatchHandle> a = dir.watch(WatchCallback([&] { ++first_calls; }));
  std::optional<WatchHandle> b = dir.watch(WatchCallback([&] { ++first_calls; }));
  // The polling thread's first reading starts a broadcast thread, which
  // carries its parent's name until it names itself, before any callback
  // runs: it is counted only after a callback ran.
  EXPECT_TRUE(eventually([&] { return first_calls.load() >= 1; }));
  EXPECT_TRUE(eventually([&] { return threads_named(prefix) == before + 1; }));
  a.reset();
  EXPECT_EQ(threads_named(prefix), before + 1);
  b.reset();
  EXPECT_TRUE(eventually([&] { return threads_named(prefix) == before; }));
  std::atomic<int> calls = 0;
  const WatchHandle c = dir.watch(WatchCallback([&] { ++calls; }));
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));  // the new thread's first reading
  EXPECT_EQ(threads_named(prefix), before + 1);
}

}  // namespace
}  // namespace scrivel::directory::file_watcher_test
