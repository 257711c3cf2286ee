#include "src/ruvo/wal_sync.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/base/io_error.h"
#include "src/ruvo/error.h"
#include "src/ruvo/ruvo_testing.h"
#include "src/ruvo/wal.h"
#include "src/ruvo/wal_payload.h"

namespace ruvonex::ruvo::wal {
namespace {

using ruvo::testing::TempDir;

// A pipe cannot be synced: every sync of its descriptor fails (EINVAL).
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST(WalSyncer, FailedSyncReachesEveryWaiterItCovered) {
  Pipe pipe;
  WalSyncer syncer(pipe.fd(), "p.wal");
  syncer.request(3);
  for (std::uint64_t ticket : {1, 2, 3}) {
    try {
      syncer.wait(ticket);
      ADD_FAILURE() << "ticket " << ticket << " reported durable";
    } catch (const base::IoError& e) {
      EXPECT_EQ(e.op(), base::IoOp::Sync);
      EXPECT_EQ(e.path(), "p.wal");
    }
  }
  // Ticket 0 names no record; settled tickets need no sync.
  syncer.wait(0);
  syncer.settle(5);
  EXPECT_NO_THROW(syncer.wait(5));
  EXPECT_NO_THROW(syncer.wait(4));
  EXPECT_THROW(syncer.wait(2), base::IoError);  // its sync still failed
}

TEST(WalSyncer, SettleReleasesWaitersWithoutASync) {
  Pipe pipe;
  WalSyncer syncer(pipe.fd(), "p.wal");
  std::thread waiter([&] { EXPECT_NO_THROW(syncer.wait(7)); });
  syncer.settle(7);
  waiter.join();
}

TEST(WalSyncer, DestructionRunsTheSyncAskedFor) {
  TempDir dir;
  const base::File file = base::File::open(dir.file("f"), O_RDWR | O_CREAT);
  { WalSyncer(file.fd(), "f").request(1); }
  SUCCEED();
}

// Writers append under their own lock, as the log's owner does, and wait
// for their tickets outside it; every record is in the log afterwards.
TEST(WalSyncer, ConcurrentWritersEachReturnDurable) {
  TempDir dir;
  const std::string path = dir.file("db.wal");
  constexpr int THREADS = 6;
  constexpr int PER_THREAD = 40;
  {
    Wal wal = Wal::open(path);
    std::mutex owner;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < PER_THREAD; ++i) {
          std::uint64_t ticket;
          {
            const std::lock_guard lock(owner);
            wal.append(WalEntry::create(WalEntryType::DeleteNode,
                                        encode_wal_delete(std::to_string(t * 1000 + i))));
            ticket = wal.request_sync();
          }
          try {
            wal.wait_synced(ticket);
          } catch (const RuvoError&) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
  }
  const Wal reopened = Wal::open(path);
  EXPECT_EQ(reopened.entries_after_checkpoint().size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

TEST(WalSyncer, TicketsCountAppendsAcrossTruncations) {
  TempDir dir;
  Wal wal = Wal::open(dir.file("db.wal"));
  wal.append(WalEntry::create(WalEntryType::DeleteNode, encode_wal_delete("a")));
  EXPECT_EQ(wal.request_sync(), 1u);
  wal.truncate();
  wal.wait_synced(1);
  wal.append(WalEntry::create(WalEntryType::DeleteNode, encode_wal_delete("b")));
  const std::uint64_t ticket = wal.request_sync();
  EXPECT_EQ(ticket, 2u);
  wal.wait_synced(ticket);
  wal.sync();  // nothing new: returns at once
  // The truncation let the thread end; the next request starts another.
  wal.truncate();
  wal.append(WalEntry::create(WalEntryType::DeleteNode, encode_wal_delete("c")));
  wal.sync();
  EXPECT_EQ(wal.entries_after_checkpoint().size(), 1u);
}

// A child forked while the sync thread runs has no such thread: its
// syncs run on the caller, and dropping the log does not wait for it.
TEST(WalSyncer, ForkedChildSyncsOnItsOwnThread) {
  TempDir dir;
  const std::string path = dir.file("db.wal");
  Wal wal = Wal::open(path);
  wal.append(WalEntry::create(WalEntryType::DeleteNode, encode_wal_delete("parent")));
  wal.sync();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      Wal inherited = std::move(wal);
      inherited.append(WalEntry::create(WalEntryType::DeleteNode, encode_wal_delete("child")));
      inherited.sync();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's record reached the file through the descriptor both share.
  EXPECT_EQ(Wal::open(path).entries_after_checkpoint().size(), 2u);
}

}  // namespace
}  // namespace ruvonex::ruvo::wal
