// A writer process killed at any moment: the index on disk holds every
// commit the writer acknowledged, deletions included, and nothing of a
// commit half done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/indexer/index_writer.h"
#include "scrivel/indexer/writer_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::indexer::index_writer_crash_test {
namespace {

using error::ErrorKind;
using error::ScrivelError;
using testing::committed_ids;
using testing::doc;
using testing::id_term;

constexpr std::size_t BUDGET = 15'000'000;
constexpr std::uint64_t BATCH_IDS = 8;

// What commit number k of the run does: deletes ids of earlier commits,
// one of them added back after its deletion, then adds ids of its own.
struct Batch {
  std::vector<std::uint64_t> deleted;
  std::vector<std::uint64_t> added;
};

Batch batch(std::uint64_t k) {
  Batch b;
  if (k >= 1) b.deleted.push_back((k - 1) * BATCH_IDS);
  if (k >= 4) b.deleted.push_back((k - 4) * BATCH_IDS + 1);
  if (k >= 2) {
    b.deleted.push_back((k - 2) * BATCH_IDS + 2);
    b.added.push_back((k - 2) * BATCH_IDS + 2);
  }
  for (std::uint64_t i = 3; i < 3 + k % 5; ++i) b.added.push_back(k * BATCH_IDS + i);
  return b;
}

void apply(std::set<std::uint64_t>& ids, std::uint64_t k) {
  const Batch b = batch(k);
  for (const std::uint64_t id : b.deleted) ids.erase(id);
  for (const std::uint64_t id : b.added) ids.insert(id);
}

std::vector<std::uint64_t> sorted(const std::set<std::uint64_t>& ids) { return {ids.begin(), ids.end()}; }

void write_line(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) ::_exit(5);
    done += static_cast<std::size_t>(n);
  }
}

// The child: commits batches from `first` on, reporting "b k" before
// batch k and "a k" once its commit returned; "e <what>" on an error.
[[noreturn]] void commit_in_a_loop(const std::string& path, std::uint64_t first, int fd) {
  try {
    const index::Index index = index::Index::open_in_dir(path);
    std::optional<IndexWriter> writer;
    // The killed writer's lock may outlive it by a moment.
    for (int attempt = 0; !writer; ++attempt) {
      try {
        writer.emplace(IndexWriter::create_with_num_threads(index, 1, BUDGET));
      } catch (const ScrivelError& e) {
        if (e.kind() != ErrorKind::LockFailure || attempt == 2000) throw;
        ::usleep(1000);
      }
    }
    for (std::uint64_t k = first; k < first + 200; ++k) {
      write_line(fd, "b " + std::to_string(k) + "\n");
      const Batch b = batch(k);
      for (const std::uint64_t id : b.deleted) writer->delete_term(id_term(index, id));
      for (const std::uint64_t id : b.added) writer->add_document(doc(index, id));
      writer->commit();
      write_line(fd, "a " + std::to_string(k) + "\n");
    }
  } catch (const std::exception& e) {
    std::string what = "e ";
    what += e.what();
    for (char& c : what) c = c == '\n' ? ' ' : c;
    write_line(fd, what + "\n");
    ::_exit(3);
  }
  ::_exit(0);
}

// What the parent saw of one child.
struct ChildRun {
  std::optional<std::uint64_t> acknowledged;  // last batch acknowledged
  std::optional<std::uint64_t> pending;       // begun, not acknowledged
  bool killed = false;
};

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Forks a child committing from batch `first`, waits for `reports` lines,
// then `pause_us`, and kills it.
ChildRun run_and_kill(const std::string& path, std::uint64_t first, int reports, int pause_us) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    commit_in_a_loop(path, first, fds[1]);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  char line[512];
  int seen = 0;
  if (reports == 0) {
    ::usleep(static_cast<useconds_t>(pause_us));
    ::kill(pid, SIGKILL);
    run.killed = true;
  }
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (line[0] == 'b') {
      run.pending = std::stoull(line + 2);
    } else if (line[0] == 'a') {
      run.acknowledged = std::stoull(line + 2);
      run.pending.reset();
    } else {
      ADD_FAILURE() << "writer failed: " << line;
    }
    if (!run.killed && ++seen >= reports) {
      ::usleep(static_cast<useconds_t>(pause_us));
      ::kill(pid, SIGKILL);
      run.killed = true;
    }
  }
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(run.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
  return run;
}

// Kills committing writers at 200 points spread over opening, adding,
// deleting, committing and merging. After each kill the reopened index
// holds every acknowledged batch, its deletions applied, and the batch cut
// off either whole or not at all; a new writer then commits again.
TEST(IndexWriterCrashTest, KilledWriterProcessesLoseNoAcknowledgedCommit) {
  const ruvonex::base::testing::TempDir tmp;
  const std::string path = tmp.path().string();
  index::IndexBuilder().schema(testing::id_schema()).create_in_dir(path);

  std::set<std::uint64_t> committed;  // what the index holds, as observed
  std::uint64_t next = 0;             // the first batch of the next child
  std::mt19937 random(18);
  int kills = 0;
  for (int child = 0; kills < 200; ++child) {
    ASSERT_LT(child, 400) << "the children keep ending before they are killed";
    // A forked child holds only the thread that forked it: the parent
    // must run no engine thread at that moment.
    ASSERT_EQ(process_threads(), 1u);
    const int reports = child % 5;
    const int pause_us = static_cast<int>(random() % 4000);
    const ChildRun run = run_and_kill(path, next, reports, pause_us);
    if (run.killed) ++kills;
    SCOPED_TRACE("child " + std::to_string(child) + " waited for " + std::to_string(reports) + " reports and " +
                 std::to_string(pause_us) + " us");

    std::set<std::uint64_t> acknowledged = committed;
    if (run.acknowledged) {
      for (std::uint64_t k = next; k <= *run.acknowledged; ++k) apply(acknowledged, k);
    }
    const std::vector<std::uint64_t> found = committed_ids(index::Index::open_in_dir(path));
    if (found == sorted(acknowledged)) {
      committed = acknowledged;
    } else {
      ASSERT_TRUE(run.pending.has_value()) << "an acknowledged commit is missing or altered";
      std::set<std::uint64_t> with_pending = acknowledged;
      apply(with_pending, *run.pending);
      ASSERT_EQ(found, sorted(with_pending)) << "neither the acknowledged commits nor those and the one cut off";
      committed = with_pending;
    }
    // Batch numbers stay unique, so each id names one add.
    if (run.pending) {
      next = *run.pending + 1;
    } else if (run.acknowledged) {
      next = *run.acknowledged + 1;
    }
  }

  const index::Index index = index::Index::open_in_dir(path);
  IndexWriter writer = IndexWriter::create_with_num_threads(index, 1, BUDGET);
  const std::uint64_t last = next * BATCH_IDS;
  writer.add_document(doc(index, last));
  writer.commit();
  committed.insert(last);
  EXPECT_EQ(committed_ids(index), sorted(committed));
}

}  // namespace
}  // namespace scrivel::indexer::index_writer_crash_test
