// Kills a writer process at many points and checks what survives.
//
// The test binary re-executes itself as the writer ("--crash-child"). The
// writer reports every operation the store has acknowledged as durable
// through a pipe; the parent kills it with SIGKILL after a chosen number of
// reports (and a short, varying pause), reopens the database and checks
// that every acknowledged insert and delete is there, that every record
// present is whole, and that searches find the records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/ruvo/test_util.h"
#include "src/vector/store/error/store_error.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence {
namespace {

using types::JsonValue;

constexpr std::size_t DIM = 4;

std::vector<float> vec_for(int n) {
  return {static_cast<float>(n), static_cast<float>(n % 7) - 3.0f, 1.0f, static_cast<float>(n * n % 13)};
}
JsonValue metadata_for(int n) { return JsonValue::parse("{\"n\":" + std::to_string(n) + "}"); }
std::string id_for(int n) { return "id" + std::to_string(n); }

// ---- the writer -------------------------------------------------------------

class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  // Before an operation starts: it may or may not survive a kill.
  void inserting(int n) { say("i " + std::to_string(n) + "\n"); }
  void deleting(int n) { say("d " + std::to_string(n) + "\n"); }
  // Once the store has acknowledged it as durable.
  void inserted(int n) { say("I " + std::to_string(n) + "\n"); }
  void deleted(int n) { say("D " + std::to_string(n) + "\n"); }

 private:
  void say(const std::string& line) {
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
  }
  int fd_;
};

void insert_one(VectorStore& store, Reporter& report, int n) {
  report.inserting(n);
  store.set(id_for(n), vec_for(n), metadata_for(n));
  report.inserted(n);
}

void run_writer(const std::string& scenario, const std::string& path, Reporter& report) {
  VectorStoreOptions options;
  options.dimensions = DIM;
  auto store = open_with_options(path, options);
  if (scenario == "single") {
    for (int n = 0; n < 200; ++n) insert_one(*store, report, n);
  } else if (scenario == "batch") {
    for (int round = 0; round < 40; ++round) {
      std::vector<BatchItem> batch;
      for (int n = round * 8; n < round * 8 + 8; ++n) {
        report.inserting(n);
        batch.push_back({id_for(n), vec_for(n), metadata_for(n)});
      }
      store->set_batch(std::move(batch));
      store->flush();
      for (int n = round * 8; n < round * 8 + 8; ++n) report.inserted(n);
    }
  } else if (scenario == "delete") {
    std::vector<BatchItem> batch;
    for (int n = 0; n < 60; ++n) {
      report.inserting(n);
      batch.push_back({id_for(n), vec_for(n), metadata_for(n)});
    }
    store->set_batch(std::move(batch));
    store->flush();
    for (int n = 0; n < 60; ++n) report.inserted(n);
    for (int n = 0; n < 60; ++n) {
      const std::vector<std::string> gone = {id_for(n)};
      report.deleting(n);
      store->delete_batch(gone);
      report.deleted(n);
      insert_one(*store, report, 1000 + n);
      if (n % 9 == 8) store->flush();
    }
  } else if (scenario == "checkpoint") {
    for (int n = 0; n < 200; ++n) {
      insert_one(*store, report, n);
      if (n % 3 == 2) {
        const std::vector<std::string> gone = {id_for(n - 1)};
        report.deleting(n - 1);
        store->delete_batch(gone);
        report.deleted(n - 1);
      }
      if (n % 5 == 4) store->checkpoint_wal_locked();
      if (n % 11 == 10) store->flush();
    }
  }
}

// ---- the parent -------------------------------------------------------------

struct Acknowledged {
  std::set<int> live;     // inserted and not deleted since
  std::set<int> deleted;  // deleted and not inserted since
  std::set<int> pending;  // an operation on it began and was not acknowledged
};

// Runs the writer until `reports` reports have arrived, pauses `pause_us`,
// kills it and returns everything it reported.
Acknowledged run_and_kill(const std::string& scenario, const std::string& path, int reports,
                          int pause_us) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<const char*> argv = {"/proc/self/exe", "--crash-child", scenario.c_str(), path.c_str(),
                                   fd_text.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(4);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  Acknowledged acked;
  char line[64];
  int seen = 0;
  bool killed = false;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    const int n = std::atoi(line + 2);
    if (line[0] == 'i' || line[0] == 'd') {
      acked.pending.insert(n);
      continue;
    }
    acked.pending.erase(n);
    if (line[0] == 'I') {
      acked.live.insert(n);
      acked.deleted.erase(n);
    } else {
      acked.live.erase(n);
      acked.deleted.insert(n);
    }
    if (!killed && ++seen >= reports) {
      if (pause_us > 0) ::usleep(pause_us);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  if (!killed) ::kill(pid, SIGKILL);
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << "writer failed with status " << status;
  return acked;
}

// The kernel lets go of a killed process's file lock only once its memory
// maps are torn down, which may come a little after its exit is reported.
std::unique_ptr<VectorStore> open_after_writer_died(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    try {
      return open(path);
    } catch (const StoreError& e) {
      const bool locked = std::string(e.what()).rfind("Database is locked", 0) == 0;
      if (!locked || attempt == 1000) throw;
      ::usleep(10'000);
    }
  }
}

void check_survivors(const std::string& path, const Acknowledged& acked, const std::string& where) {
  std::unique_ptr<VectorStore> store;
  ASSERT_NO_THROW(store = open_after_writer_died(path)) << where;
  for (int n : acked.live) {
    if (acked.pending.contains(n)) continue;
    const auto got = store->get(id_for(n));
    ASSERT_TRUE(got.has_value()) << where << ": acknowledged insert lost: " << n;
    EXPECT_EQ(got->first, vec_for(n)) << where;
    EXPECT_EQ(got->second, metadata_for(n)) << where;
  }
  for (int n : acked.deleted) {
    if (acked.pending.contains(n)) continue;
    EXPECT_FALSE(store->contains(id_for(n))) << where << ": deleted " << n;
  }
  const std::vector<std::string> ids = store->ids();
  EXPECT_EQ(ids.size(), store->len()) << where;
  for (const std::string& id : ids) {
    ASSERT_EQ(id.rfind("id", 0), 0u) << where << ": " << id;
    const int n = std::stoi(id.substr(2));
    const auto got = store->get(id);
    ASSERT_TRUE(got.has_value()) << where;
    EXPECT_EQ(got->first, vec_for(n)) << where << ": half-applied " << id;
    EXPECT_EQ(got->second, metadata_for(n)) << where << ": half-applied " << id;
  }
  if (!ids.empty()) {
    const int n = std::stoi(ids[ids.size() / 2].substr(2));
    const auto hits = store->search_with_options(vec_for(n), 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u) << where;
    EXPECT_EQ(hits[0].distance, 0.0f) << where;
  }
}

class CrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashTest, AcknowledgedWorkSurvivesAKill) {
  const std::string scenario = GetParam();
  constexpr int KILL_POINTS = 55;
  for (int point = 0; point < KILL_POINTS; ++point) {
    ruvo::testing::TempDir dir;
    const std::string path = dir.file("db");
    const int reports = 1 + point * 7 % 40;
    const int pause_us = point * 211 % 2000;
    const Acknowledged acked = run_and_kill(scenario, path, reports, pause_us);
    check_survivors(path, acked,
                    scenario + " kill point " + std::to_string(point) + " after " +
                        std::to_string(reports) + " reports");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashTest,
                         ::testing::Values("single", "batch", "delete", "checkpoint"));

}  // namespace
}  // namespace ruvonex::vector::store::persistence

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--crash-child") == 0) {
    ruvonex::vector::store::persistence::Reporter report(std::atoi(argv[4]));
    try {
      ruvonex::vector::store::persistence::run_writer(argv[2], argv[3], report);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writer: %s\n", e.what());
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
