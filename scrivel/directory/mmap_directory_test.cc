/*
 * Runs the disk directory against real temporary folders and checks effects that can be seen from
 * outside it: shared addresses and cache counters, open descriptors, file modes and names, lock
 * conflicts. Each test makes its own folder, so files and counters don't carry over between tests.
 * Several checks depend on the order of steps, because handles, writers and locks take effect
 * until their scope ends.
 */
#include "scrivel/directory/mmap_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/base/file.h"
#include "src/base/base_testing.h"
#include "scrivel/directory/directory_testing.h"

namespace scrivel::directory::mmap_directory_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using ruvonex::base::testing::TempDir;

using testing::bytes_of;

// The temporary stream is flushed and closed at the end of the statement, so the content can be
// read once this returns. An existing file is truncated first.
void put(const TempDir& tmp, const std::string& name, std::string_view content) {
  std::ofstream(tmp.file(name), std::ios::binary) << content;
}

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
  // The trailing "/." has to vanish from root_path(), which shows that the path is canonicalised
  // and not stored as given.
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
    // Equal addresses prove that both handles view one mapping: the first lookup is the miss, the
    // second the hit.
    EXPECT_EQ(first->read_bytes({0, 1}).data(), second->read_bytes({0, 1}).data());
    EXPECT_EQ(dir.cache_counters().miss, 1u);
    EXPECT_EQ(dir.cache_counters().hit, 1u);
    // The delete must come before the new put. It only unlinks the name, so the old mapping keeps
    // its bytes, whereas writing to the still linked file would truncate the pages that the
    // handles are viewing.
    dir.delete_file("seg");
    EXPECT_EQ(first->read_bytes({8, 10}).as_slice()[1], '9');
    put(tmp, "seg", "ABCDEFGHIJ");
  }
  // Every handle went: the next lookup maps the new file.
  EXPECT_EQ(dir.get_file_handle("seg")->read_bytes({0, 1}).as_slice()[0], 'A');
  // Checked before the "empty" lookup below, which counts as a miss too.
  EXPECT_EQ(dir.cache_counters().miss, 2u);
  EXPECT_EQ(dir.get_file_handle("empty")->len(), 0u);
  try {
    dir.get_file_handle("nothing");
    ADD_FAILURE();
  } catch (const OpenReadError& e) {
    EXPECT_EQ(e.debug(), "FileDoesNotExist(\"" + dir.root_path() + "/nothing\")");
  }
}

std::size_t open_descriptors() {
  // The iterator's own descriptor is counted as well, but in every call, so it cancels out when
  // two results are compared.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Terminated files wait for the next folder sync to sync their data, each
// holding its descriptor until then; a bounded number of them, so that a
// large load between two syncs does not run out of descriptors.
TEST(MmapDirectory, TerminatedFilesWaitForTheFolderSyncUpToABound) {
  TempDir tmp;
  auto dir = MmapDirectory::open(tmp.path().string());
  const std::size_t before = open_descriptors();
  // The first 64 files are queued with their descriptors; file64 to file199 are synced at
  // terminate and closed with their writer.
  for (int i = 0; i < 200; ++i) {
    WritePtr writer = dir.open_write("file" + std::to_string(i));
    writer->write_all(bytes_of("content"));
    writer->terminate();
  }
  const std::size_t waiting = open_descriptors() - before;
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, 64u);
  dir.sync_directory();
  // sync_directory moves the queue into a local vector, so the waiting descriptors are closed by
  // the time it returns.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(dir.atomic_read("file199"), bytes_of("content"));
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
  // One entry after two writes means that no temporary file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(MmapDirectory, LockFileStaysAndFlockConflictsWithinTheProcess) {
  TempDir tmp;
  auto first = MmapDirectory::open(tmp.path().string());
  auto second = MmapDirectory::open(tmp.path().string());
  {
    const DirectoryLock held = first.acquire_lock(INDEX_WRITER_LOCK());
    // This relies on the lock being non-blocking: a blocking one would wait forever for a lock
    // held by this same thread.
    EXPECT_THROW(second.acquire_lock(INDEX_WRITER_LOCK()), LockError);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".scrivel-writer.lock"));
  EXPECT_NO_THROW(second.acquire_lock(INDEX_WRITER_LOCK()));
}

}  // namespace
}  // namespace scrivel::directory::mmap_directory_test
