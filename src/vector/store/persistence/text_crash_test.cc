// Kills a writer of records with text at many points and checks that the
// reopened text index is in step with the records.
//
// The test binary re-executes itself as the writer ("--text-crash-child"),
// which opens the database with text search, runs a seeded list of
// operations (inserts with text, re-sets of live records with a new text,
// deletions, flushes and log-size checkpoints) from a given position on, and
// reports through a pipe when an operation begins and when the store has
// acknowledged it. The parent kills it with SIGKILL after a seeded number of
// reports and a short pause, reopens the database without flushing and
// checks every record ever written: its stored version is the acknowledged
// one or that of the one operation cut off, and the text index finds the
// record by the unique word of exactly that version's text and by no other,
// and finds no deleted record at all. The next writer goes on from the first
// unacknowledged operation on the same database.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/base/base_testing.h"
#include "src/text/install.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/persistence/crash_testing.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence {
namespace {

using testing::open_after_writer_died;
using testing::Reporter;
using testing::run_and_kill;
using testing::WriterRun;
using types::JsonValue;

constexpr std::size_t DIM = 3;

std::string id_for(int n) { return "id" + std::to_string(n); }
// Version v of record n: the version is the vector's second component.
std::vector<float> vec_for(int n, int v) {
  return {static_cast<float>(n), static_cast<float>(v), 1.0f};
}
// The word only version v of record n's text holds.
std::string word_for(int n, int v) {
  std::string word = "rec" + std::to_string(n);
  word.append("ver").append(std::to_string(v));
  return word;
}

enum class OpKind { SetText, Delete, Flush, Checkpoint };

// Each operation can run again after it was cut off, with the same outcome.
struct Op {
  OpKind kind;
  int record = 0;
  int version = 0;
};

// New records, re-sets of live records and of deleted ones (each with the
// record's next version, so every text of a record is new), deletions,
// flushes and log-size checkpoints, drawn from the seed.
std::vector<Op> scenario_ops(unsigned seed) {
  constexpr int OPS = 400;
  std::mt19937 draw(seed);
  std::map<int, int> next_version;
  std::set<int> live;
  std::vector<Op> ops;
  auto pick = [&](const std::set<int>& from) {
    auto it = from.begin();
    std::advance(it, static_cast<long>(draw() % from.size()));
    return *it;
  };
  std::set<int> deleted;
  for (int i = 0; i < OPS; ++i) {
    const unsigned r = draw() % 20;
    if (r < 8 || live.empty()) {
      const int n = static_cast<int>(next_version.size());
      ops.push_back({OpKind::SetText, n, next_version[n]++});
      live.insert(n);
    } else if (r < 13) {
      const int n = pick(live);
      ops.push_back({OpKind::SetText, n, next_version[n]++});
    } else if (r < 16) {
      const int n = pick(live);
      ops.push_back({OpKind::Delete, n, 0});
      live.erase(n);
      deleted.insert(n);
    } else if (r < 17 && !deleted.empty()) {
      const int n = pick(deleted);
      ops.push_back({OpKind::SetText, n, next_version[n]++});
      deleted.erase(n);
      live.insert(n);
    } else if (r < 19) {
      ops.push_back({OpKind::Flush});
    } else {
      ops.push_back({OpKind::Checkpoint});
    }
  }
  return ops;
}

// ---- the writer -------------------------------------------------------------------

void run_writer(unsigned seed, const std::string& path, std::size_t first, Reporter& report) {
  report.started();
  VectorStoreOptions options;
  options.dimensions = DIM;
  auto store = open_with_options(path, options);
  // Idempotent: a writer killed while it created the database left it
  // without an index folder.
  store->enable_text_search();
  const std::vector<Op> ops = scenario_ops(seed);
  for (std::size_t i = first; i < ops.size(); ++i) {
    report.beginning(i);
    const Op& op = ops[i];
    switch (op.kind) {
      case OpKind::SetText:
        store->set_with_text(id_for(op.record), vec_for(op.record, op.version),
                             word_for(op.record, op.version) + " shared words", JsonValue());
        break;
      case OpKind::Delete:
        store->delete_batch(std::vector<std::string>{id_for(op.record)});
        break;
      case OpKind::Flush:
        store->flush();
        break;
      case OpKind::Checkpoint:
        store->checkpoint_wal_locked();
        break;
    }
    report.acknowledged(i);
  }
}

// ---- the parent -------------------------------------------------------------------

// Record number to version of the live records.
using Model = std::map<int, int>;

void apply(Model& model, const Op& op) {
  if (op.kind == OpKind::SetText) model.insert_or_assign(op.record, op.version);
  if (op.kind == OpKind::Delete) model.erase(op.record);
}

// Every record the operations before `end` wrote: its stored version is
// allowed by one of the models, and its texts are found exactly for that
// version.
void check_texts(const VectorStore& store, const std::vector<Op>& ops, std::size_t end,
                 const Model& before, const Model& after, const std::string& where) {
  std::map<int, int> versions_written;  // record to its highest version written
  for (std::size_t i = 0; i < end && i < ops.size(); ++i) {
    if (ops[i].kind != OpKind::SetText) continue;
    int& highest = versions_written.try_emplace(ops[i].record, 0).first->second;
    highest = std::max(highest, ops[i].version);
  }
  for (const auto& [n, highest] : versions_written) {
    std::optional<int> stored;
    if (const auto got = store.get(id_for(n))) stored = static_cast<int>(got->first[1]);
    auto state_of = [n = n](const Model& model) {
      const auto it = model.find(n);
      return it == model.end() ? std::optional<int>() : std::optional<int>(it->second);
    };
    EXPECT_TRUE(stored == state_of(before) || stored == state_of(after))
        << where << ": record " << n << " holds "
        << (stored ? "version " + std::to_string(*stored) : std::string("nothing"));
    for (int v = 0; v <= highest; ++v) {
      std::vector<std::string> ids;
      for (const types::TextSearchResult& hit : store.search_text(word_for(n, v), 10)) {
        ids.push_back(hit.id);
      }
      const std::vector<std::string> expected =
          stored == v ? std::vector<std::string>{id_for(n)} : std::vector<std::string>{};
      EXPECT_EQ(ids, expected) << where << ": text of record " << n << " version " << v
                               << (stored ? ", stored version " + std::to_string(*stored)
                                          : std::string(", record absent"));
    }
  }
}

constexpr int KILL_POINTS_PER_CHAIN = 26;
constexpr unsigned CHAIN_SEEDS[] = {2000, 2001, 2002, 2003};

class TextCrashTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(TextCrashTest, TextsMatchTheAcknowledgedRecordsAfterAKill) {
  text::install_text_index();
  const unsigned seed = GetParam();
  const std::vector<Op> ops = scenario_ops(seed);
  std::mt19937 schedule(seed);
  base::testing::TempDir dir;
  const std::string path = dir.file("db");
  Model acknowledged;
  std::size_t next = 0;
  std::size_t in_doubt = ops.size();  // ops.size() stands for none
  int points = 0;
  for (; points < KILL_POINTS_PER_CHAIN && next < ops.size(); ++points) {
    const int reports = 1 + static_cast<int>(schedule() % 6);
    const int pause_us = static_cast<int>(schedule() % 300);
    const WriterRun run = run_and_kill(
        {"--text-crash-child", std::to_string(seed), path, std::to_string(next)}, reports,
        pause_us);
    if (run.last_acknowledged) {
      for (std::size_t i = next; i <= *run.last_acknowledged; ++i) apply(acknowledged, ops[i]);
      next = *run.last_acknowledged + 1;
      in_doubt = ops.size();
    }
    if (run.cut_off) in_doubt = *run.cut_off;
    Model with_cut_off = acknowledged;
    if (in_doubt < ops.size()) apply(with_cut_off, ops[in_doubt]);
    const std::string where = "seed " + std::to_string(seed) + " kill point " +
                              std::to_string(points) + " at operation " + std::to_string(next);
    std::unique_ptr<VectorStore> store;
    ASSERT_NO_THROW(store = open_after_writer_died(path)) << where;
    ASSERT_TRUE(store->has_text_search() || acknowledged.empty()) << where;
    if (store->has_text_search()) {
      check_texts(*store, ops, std::max(next, in_doubt == ops.size() ? 0 : in_doubt + 1),
                  acknowledged, with_cut_off, where);
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(points, KILL_POINTS_PER_CHAIN) << "the chain ran out of operations early";
}

INSTANTIATE_TEST_SUITE_P(Writers, TextCrashTest, ::testing::ValuesIn(CHAIN_SEEDS));

}  // namespace
}  // namespace ruvonex::vector::store::persistence

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--text-crash-child") == 0) {
    ruvonex::text::install_text_index();
    ruvonex::vector::store::persistence::testing::Reporter report(std::atoi(argv[5]));
    try {
      ruvonex::vector::store::persistence::run_writer(
          static_cast<unsigned>(std::stoul(argv[2])), argv[3], std::stoul(argv[4]), report);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writer: %s\n", e.what());
      ::_exit(2);
    }
    ::_exit(0);
  }
  // A kill loses what the process holds, never what the kernel does, so a
  // memory file system tests the same and keeps the many syncs cheap.
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
