#include "scrivel/directory/mmap_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "src/base/file.h"
#include "src/base/base_testing.h"
#include "scrivel/directory/directory_testing.h"

namespace scrivel::directory::mmap_directory_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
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

using ruvonex::base::testing::eventually;

TEST(MmapDirectory, OpenErrorsCarryThePathAsGiven) {
  TempDir tmp;
  put(tmp, "file", "x");
  const struct {
    std::string path;
    OpenDirectoryError::Kind kind;
    std::string display;
  } cases[] = {
      {tmp.file("missing"), OpenDirectoryError::Kind::DoesNotExist,
       "Directory does not exist: '" + tmp.file("missing") + "'."},
      {tmp.file("file"), OpenDirectoryError::Kind::NotADirectory,
       "Path exists but is not a directory: '" + tmp.file("file") + "'."},
  };
  for (const auto& c : cases) {
    try {
      MmapDirectory::open(c.path);
      ADD_FAILURE() << c.path;
    } catch (const OpenDirectoryError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.display(), c.display);
    }
  }
  const auto dir = MmapDirectory::open(tmp.path().string() + "/.");
  EXPECT_EQ(dir.root_path(), std::filesystem::canonical(tmp.path()).string());
  EXPECT_EQ(dir.debug(), "MmapDirectory(\"" + dir.root_path() + "\")");
}

TEST(MmapDirectory, OneMappingPerFileWhileAHandleLives) {
  TempDir tmp;
  put(tmp, "seg", "0123456789");
  put(tmp, "empty", "");
  auto dir = MmapDirectory::open(tmp.path().string());
  {
    const auto first = dir.get_file_handle("seg");
    const auto second = dir.get_file_handle("seg");
    EXPECT_EQ(first->read_bytes({0, 1}).data(), second->read_bytes({0, 1}).data());
    EXPECT_EQ(dir.cache_counters().miss, 1u);
    EXPECT_EQ(dir.cache_counters().hit, 1u);
    dir.delete_file("seg");
    EXPECT_EQ(first->read_bytes({8, 10}).as_slice()[1], '9');
    put(tmp, "seg", "ABCDEFGHIJ");
  }
  // Every handle went: the next lookup maps the new file.
  EXPECT_EQ(dir.get_file_handle("seg")->read_bytes({0, 1}).as_slice()[0], 'A');
  EXPECT_EQ(dir.cache_counters().miss, 2u);
  EXPECT_EQ(dir.get_file_handle("empty")->len(), 0u);
  try {
    dir.get_file_handle("nothing");
    ADD_FAILURE();
  } catch (const OpenReadError& e) {
    EXPECT_EQ(e.debug(), "FileDoesNotExist(\"" + dir.root_path() + "/nothing\")");
  }
}

TEST(MmapDirectory, AtomicWriteLeavesOnlyTheTargetWithMode0600) {
  TempDir tmp;
  auto dir = MmapDirectory::open(tmp.path().string());
  dir.atomic_write("meta.json", bytes_of("{}\n"));
  dir.atomic_write("meta.json", bytes_of("{\"x\":1}\n"));
  EXPECT_EQ(ruvonex::base::read_file(tmp.file("meta.json")), bytes_of("{\"x\":1}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(MmapDirectory, LockFileStaysAndFlockConflictsWithinTheProcess) {
  TempDir tmp;
  auto first = MmapDirectory::open(tmp.path().string());
  auto second = MmapDirectory::open(tmp.path().string());
  {
    const DirectoryLock held = first.acquire_lock(INDEX_WRITER_LOCK());
    EXPECT_THROW(second.acquire_lock(INDEX_WRITER_LOCK()), LockError);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".scrivel-writer.lock"));
  EXPECT_NO_THROW(second.acquire_lock(INDEX_WRITER_LOCK()));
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
}  // namespace scrivel::directory::mmap_directory_test
