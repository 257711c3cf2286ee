// One behaviour suite run over every directory kind: in memory, on disk,
// and the managed directory over each (which must behave the same apart
// from the footer it adds and strips).
#include "scrivel/directory/directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "scrivel/directory/managed_directory.h"
#include "scrivel/directory/mmap_directory.h"
#include "scrivel/directory/ram_directory.h"
#include "src/base/base_testing.h"
#include "scrivel/directory/directory_testing.h"

namespace scrivel::directory::directory_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using ruvonex::base::testing::eventually;
using testing::bytes_of;
using testing::read_all;

// One configuration of the suite: the two flags are independent, which gives four combinations.
struct Kind {
  const char* name;
  bool on_disk;
  bool managed;
};

class DirectoryConformance : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { dir_ = make(); }
  // Builds the directory for the current parameter. On disk, a second call opens the same tmp_
  // folder again; in memory it creates a separate directory, so tests that need shared files clone
  // dir_ instead.
  std::unique_ptr<Directory> make() {
    std::unique_ptr<Directory> inner;
    if (GetParam().on_disk) {
      // Polls every 20 ms instead of the default 500 ms, so the watch test ends quickly.
      inner = MmapDirectory::open(tmp_.path().string(), MmapOptions{20ms}).box_clone();
    } else {
      inner = RamDirectory::create(5).box_clone();
    }
    if (!GetParam().managed) return inner;
    return ManagedDirectory::wrap(std::move(inner)).box_clone();
  }

  // Declared before dir_ so that it is destroyed after it: the folder object outlives the
  // directory that works in it.
  ruvonex::base::testing::TempDir tmp_;
  std::unique_ptr<Directory> dir_;
};

// Follows one file through its life: missing, created, written, protected from a second open, and
// deleted while readers still hold it.
TEST_P(DirectoryConformance, WriteReadDelete) {
  EXPECT_FALSE(dir_->exists("a"));
  EXPECT_THROW(dir_->open_read("a"), OpenReadError);
  // A try block rather than EXPECT_THROW, because the kind and text are checked too; ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    dir_->atomic_read("a");
    ADD_FAILURE();
  } catch (const OpenReadError& e) {
    EXPECT_EQ(e.kind(), OpenReadError::Kind::FileDoesNotExist);
    EXPECT_EQ(e.debug(), "FileDoesNotExist(\"a\")");
  }

  WritePtr writer = dir_->open_write("a");
  EXPECT_TRUE(dir_->exists("a"));  // at once, before any byte
  // 20,004 bytes in total; the distinct ending shows that the last bytes arrive as well as the
  // long run before them.
  const ByteVec content = bytes_of(std::string(20'000, 'x') + "tail");
  writer->write_all(content);
  writer->terminate();
  EXPECT_EQ(read_all(dir_->open_read("a")), content);
  const auto handle = dir_->get_file_handle("a");
  // The length must be 20,004 for the managed kinds too, so their footer may not be counted.
  EXPECT_EQ(handle->len(), content.size());

  try {
    dir_->open_write("a");
    ADD_FAILURE();
  } catch (const OpenWriteError& e) {
    EXPECT_EQ(e.kind(), OpenWriteError::Kind::FileAlreadyExists);
    EXPECT_STREQ(e.what(), "File already exists: 'a'");
  }
  // The refused open must leave the existing content untouched, not truncate it.
  EXPECT_EQ(read_all(dir_->open_read("a")), content);

  const FileSlice before_delete = dir_->open_read("a");
  dir_->delete_file("a");
  EXPECT_FALSE(dir_->exists("a"));
  EXPECT_EQ(read_all(before_delete), content);  // still readable
  // The handle was taken before the deletion and must still serve reads; the range 0 to 4 gives 4
  // bytes.
  EXPECT_EQ(handle->read_bytes({0, 4}).len(), 4u);
  try {
    dir_->delete_file("a");
    ADD_FAILURE();
  } catch (const DeleteError& e) {
    EXPECT_EQ(e.kind(), DeleteError::Kind::FileDoesNotExist);
  }
}

TEST_P(DirectoryConformance, AtomicWriteReplacesWholeFiles) {
  dir_->atomic_write("meta.json", bytes_of("old"));
  // The managed kinds get an empty placeholder here, and the check on the old content below skips
  // them.
  const FileSlice old_slice =
      GetParam().managed ? FileSlice::empty() : dir_->open_read("meta.json");
  dir_->atomic_write("meta.json", bytes_of("new content"));
  EXPECT_EQ(dir_->atomic_read("meta.json"), bytes_of("new content"));
  if (!GetParam().managed) {
    // A slice opened before the replacement keeps showing the old content, so replacing must not
    // overwrite bytes in place.
    EXPECT_EQ(read_all(old_slice), bytes_of("old"));
  }
  dir_->sync_directory();
  if (GetParam().on_disk) {
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      // rfind with position 0 returns 0 exactly when the name starts with ".tmp", so this asserts
      // that no temporary file remains after the writes.
      EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
    }
  }
}

TEST_P(DirectoryConformance, NamesOutsideTheDirectoryAreRefused) {
  // A sibling file that a name like "../x" would reach on disk.
  // Its name is this test's own, so a file some other program left in the
  // parent folder cannot pass for one written through the directory.
  const std::string outside = tmp_.path().filename().string() + "_outside";
  // Names the same sibling file as the "../" form, so the single existence check at the end covers
  // both.
  const std::string absolute = (tmp_.path().parent_path() / outside).string();
  // The last name needs its explicit length of 3: without it the string would end at the zero byte
  // and become the valid name "a".
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), "../" + outside, absolute,
        std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_THROW(dir_->open_write(name), OpenWriteError) << name;
    EXPECT_THROW(dir_->open_read(name), OpenReadError) << name;
    // An invalid name is an error even for exists, which must throw rather than answer false.
    EXPECT_THROW(dir_->exists(name), OpenReadError) << name;
    EXPECT_THROW(dir_->atomic_read(name), OpenReadError) << name;
    EXPECT_THROW(dir_->atomic_write(name, bytes_of("x")), common::IoError) << name;
    EXPECT_THROW(dir_->delete_file(name), DeleteError) << name;
    EXPECT_THROW(dir_->acquire_lock(Lock{name, false}), LockError) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.path().parent_path() / outside));
}

// The lock must exclude its own directory object as well as another one over the same files.
TEST_P(DirectoryConformance, NonBlockingLockIsExclusiveUntilReleased) {
  const Lock lock{".test.lock", false};
  {
    DirectoryLock held = dir_->acquire_lock(lock);
    // Another open of the same folder (or a copy of the memory directory).
    const auto other = GetParam().on_disk ? make() : dir_->box_clone();
    for (Directory* d : {dir_.get(), other.get()}) {
      try {
        d->acquire_lock(lock);
        ADD_FAILURE();
      } catch (const LockError& e) {
        EXPECT_EQ(e.kind(), LockError::Kind::LockBusy);
        EXPECT_EQ(e.debug(), "LockBusy");
      }
    }
  }
  // The inner block has ended and destroyed held, so the lock is free again.
  EXPECT_NO_THROW(dir_->acquire_lock(lock));
}

TEST_P(DirectoryConformance, BlockingLockWaitsForItsHolder) {
  // Held in an optional so that reset() can release it at a chosen moment, while the waiter is
  // running.
  std::optional<DirectoryLock> held(dir_->acquire_lock(META_LOCK()));
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    const DirectoryLock lock = dir_->acquire_lock(META_LOCK());
    acquired = true;
  });
  std::this_thread::sleep_for(30ms);
  // EXPECT rather than ASSERT: returning here with the thread not yet joined would terminate the
  // program. A slow waiter cannot make this check fail, since acquired stays false until the lock
  // is released.
  EXPECT_FALSE(acquired);
  held.reset();
  // Joining before the last check guarantees that the waiter has stored its result and no longer
  // uses the locals.
  waiter.join();
  EXPECT_TRUE(acquired);
}

TEST_P(DirectoryConformance, WatchCallsBackAfterMetaJsonChanges) {
  std::atomic<int> calls = 0;
  // The handle must stay alive for the subscription to last. It is declared after calls and so
  // destroyed first, before the counter its callback increments.
  const WatchHandle handle = dir_->watch(WatchCallback([&] { ++calls; }));
  dir_->atomic_write("other.json", bytes_of("{}"));
  dir_->atomic_write("meta.json", bytes_of("{\"a\":1}\n"));
  // Waits instead of checking at once, because on disk the change is noticed by a polling thread.
  // The counter is atomic for the same reason.
  EXPECT_TRUE(eventually([&] { return calls.load() >= 1; }));
}

// The last argument names each instance after its kind, so a failure reads "managed_mmap" rather
// than an index. These names must be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, DirectoryConformance,
                         ::testing::Values(Kind{"ram", false, false}, Kind{"mmap", true, false},
                                           Kind{"managed_ram", false, true},
                                           Kind{"managed_mmap", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scrivel::directory::directory_test
