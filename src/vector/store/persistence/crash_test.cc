// Kills a writer process at many points and checks what survives.
//
// A scenario is a fixed list of operations on one database. The test binary
// re-executes itself as the writer ("--crash-child"), which opens the
// database, runs the operations from a given position on and reports
// through a pipe when it has started, when an operation begins and when the
// store has acknowledged it as durable. The parent kills the writer with
// SIGKILL after a seeded number of reports and a short pause, reopens the
// database and compares it with a model of the acknowledged operations:
// every acknowledged write is there, the one operation that was cut off is
// there item by item either whole or not at all, nothing else is there,
// every edge joins live records, and searches and graph queries answer.
// The next writer then goes on from the first unacknowledged operation on
// the same database, so the later kill points of a chain also cut into the
// recovery of a database that has crashed before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "src/distance/distance.h"
#include "src/ruvo/ruvo_testing.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/persistence/crash_testing.h"
#include "src/vector/store/persistence/store_open.h"

namespace ruvonex::vector::store::persistence {
namespace {

using edge_store::Edge;
using edge_store::EdgeDirection;
using testing::open_after_writer_died;
using testing::Reporter;
using testing::run_and_kill;
using testing::WriterRun;
using types::JsonValue;

constexpr std::size_t DIM = 4;
// Records numbered from here on have ids of the longest length a log record
// and the records snapshot hold.
constexpr int LONG_IDS_FROM = 5000;
constexpr std::size_t LONGEST_ID = 65536;

// Version v of record n: a re-set writes the next version under the same id.
std::vector<float> vec_for(int n, int v = 0) {
  const int m = n % LONG_IDS_FROM;
  return {static_cast<float>(m), static_cast<float>(m % 7) - 3.0f, 1.0f + static_cast<float>(v),
          static_cast<float>(m * m % 13)};
}
// "g" sorts records into groups that the filter checks count.
JsonValue metadata_for(int n, int v = 0) {
  std::string json = "{\"n\":" + std::to_string(n);
  if (v != 0) json += ",\"v\":" + std::to_string(v);
  return JsonValue::parse(json + ",\"g\":" + std::to_string((n + v) % 3) + "}");
}
std::string id_for(int n) {
  std::string id = "id" + std::to_string(n);
  if (n >= LONG_IDS_FROM) id.resize(LONGEST_ID, 'L');
  return id;
}

// ---- scenarios ----------------------------------------------------------------

enum class OpKind {
  Insert,
  InsertBatchAndFlush,
  Delete,
  AddEdge,
  AddEdges,
  RemoveEdge,
  Checkpoint,
  Flush,
};

// Every operation can be run again after it was cut off, with the same
// outcome: a writer that starts over at an operation the last one began
// finishes it.
struct Op {
  OpKind kind;
  std::vector<int> records;   // the record numbers inserted or deleted
  std::vector<Edge> edges;    // added, or removed by identity
  std::vector<int> versions;  // of the inserted records; empty for version 0
  int version(std::size_t i) const { return versions.empty() ? 0 : versions[i]; }
};

Op records_op(OpKind kind, std::vector<int> records) { return {kind, std::move(records), {}, {}}; }
Op edges_op(OpKind kind, std::vector<Edge> edges) { return {kind, {}, std::move(edges), {}}; }
Op plain_op(OpKind kind) { return {kind, {}, {}, {}}; }

std::vector<int> range_of(int first, int count) {
  std::vector<int> out;
  for (int n = first; n < first + count; ++n) out.push_back(n);
  return out;
}

// The graph scenario's records, and its edge number e (a later version
// replaces the weight and metadata of the same identity). Self-loops occur.
constexpr int GRAPH_RECORDS = 10;
Edge edge_for(int e, int version) {
  Edge edge;
  edge.from_id = id_for(e % GRAPH_RECORDS);
  edge.to_id = id_for((e * 3 + e / GRAPH_RECORDS) % GRAPH_RECORDS);
  edge.edge_type = "t" + std::to_string(e % 2);
  edge.weight = 0.5f * static_cast<float>(e) + static_cast<float>(version);
  if (e % 4 != 0) {
    edge.metadata = JsonValue::parse("{\"e\":" + std::to_string(e) + ",\"v\":" +
                                     std::to_string(version) + "}");
  }
  return edge;
}

// Inserts of new records and re-sets of live ones (a new version under the
// same id, so the old slot is tombstoned), deletes, batches of both kinds,
// log-size checkpoints and flushes (which compact once a quarter of the
// slots are tombstones), drawn from a fixed seed. Some ids are long.
std::vector<Op> mixed_ops() {
  std::mt19937 draw(77);
  std::map<int, int> live;  // record number to version
  int next_record = 0;
  auto pick_live = [&] {
    auto it = live.begin();
    std::advance(it, static_cast<long>(draw() % live.size()));
    return it->first;
  };
  auto new_record = [&] {
    const int n = next_record++;
    return n % 10 == 9 ? LONG_IDS_FROM + n : n;
  };
  auto put = [&](Op& op, int n, int version) {
    op.records.push_back(n);
    op.versions.push_back(version);
    live[n] = version;
  };
  std::vector<Op> ops;
  while (ops.size() < 220) {
    const unsigned roll = draw() % 100;
    if (roll < 30 || live.size() < 4) {
      Op op = plain_op(OpKind::Insert);
      put(op, new_record(), 0);
      ops.push_back(std::move(op));
    } else if (roll < 55) {
      Op op = plain_op(OpKind::Insert);
      const int n = pick_live();
      put(op, n, live[n] + 1);
      ops.push_back(std::move(op));
    } else if (roll < 72) {
      const int n = pick_live();
      live.erase(n);
      ops.push_back(records_op(OpKind::Delete, {n}));
    } else if (roll < 82) {
      // A record may come twice, also one the batch itself adds.
      Op op = plain_op(OpKind::InsertBatchAndFlush);
      for (int i = 0; i < 5; ++i) {
        const int n = draw() % 2 == 0 ? new_record() : pick_live();
        put(op, n, live.contains(n) ? live[n] + 1 : 0);
      }
      ops.push_back(std::move(op));
    } else if (roll < 93) {
      ops.push_back(plain_op(OpKind::Checkpoint));
    } else {
      ops.push_back(plain_op(OpKind::Flush));
    }
  }
  return ops;
}

std::vector<Op> scenario_ops(const std::string& scenario) {
  if (scenario == "mixed") return mixed_ops();
  std::vector<Op> ops;
  if (scenario == "single") {
    for (int n = 0; n < 200; ++n) ops.push_back(records_op(OpKind::Insert, {n}));
  } else if (scenario == "batch") {
    for (int round = 0; round < 100; ++round) {
      ops.push_back(records_op(OpKind::InsertBatchAndFlush, range_of(round * 8, 8)));
    }
  } else if (scenario == "delete") {
    ops.push_back(records_op(OpKind::InsertBatchAndFlush, range_of(0, 60)));
    for (int n = 0; n < 60; ++n) {
      ops.push_back(records_op(OpKind::Delete, {n}));
      ops.push_back(records_op(OpKind::Insert, {1000 + n}));
      if (n % 9 == 8) ops.push_back(plain_op(OpKind::Flush));
    }
  } else if (scenario == "checkpoint") {
    for (int n = 0; n < 200; ++n) {
      ops.push_back(records_op(OpKind::Insert, {n}));
      if (n % 3 == 2) ops.push_back(records_op(OpKind::Delete, {n - 1}));
      if (n % 5 == 4) ops.push_back(plain_op(OpKind::Checkpoint));
      if (n % 11 == 10) ops.push_back(plain_op(OpKind::Flush));
    }
  } else if (scenario == "edges") {
    ops.push_back(records_op(OpKind::InsertBatchAndFlush, range_of(0, GRAPH_RECORDS)));
    int e = 0;
    for (int cycle = 0; cycle < 30; ++cycle) {
      for (int i = 0; i < 4; ++i) ops.push_back(edges_op(OpKind::AddEdge, {edge_for(e++, 0)}));
      ops.push_back(
          edges_op(OpKind::AddEdges, {edge_for(e, 0), edge_for(e + 1, 0), edge_for(e + 2, 0)}));
      e += 3;
      ops.push_back(edges_op(OpKind::RemoveEdge, {edge_for(e - 4, 0)}));
      // Deleting a record takes its edges along; no edge is written until
      // it is back.
      ops.push_back(records_op(OpKind::Delete, {cycle % GRAPH_RECORDS}));
      ops.push_back(records_op(OpKind::Insert, {cycle % GRAPH_RECORDS}));
      ops.push_back(plain_op(OpKind::Checkpoint));
      ops.push_back(cycle % 2 == 0 ? plain_op(OpKind::Flush)
                                   : edges_op(OpKind::AddEdge, {edge_for(e - 7, 1)}));
    }
  }
  return ops;
}

// ---- the writer -----------------------------------------------------------------

void run_op(VectorStore& store, const Op& op) {
  switch (op.kind) {
    case OpKind::Insert:
      for (std::size_t i = 0; i < op.records.size(); ++i) {
        const int n = op.records[i];
        store.set(id_for(n), vec_for(n, op.version(i)), metadata_for(n, op.version(i)));
      }
      break;
    case OpKind::InsertBatchAndFlush: {
      std::vector<BatchItem> batch;
      for (std::size_t i = 0; i < op.records.size(); ++i) {
        const int n = op.records[i];
        batch.push_back({id_for(n), vec_for(n, op.version(i)), metadata_for(n, op.version(i))});
      }
      store.set_batch(std::move(batch));
      store.flush();
      break;
    }
    case OpKind::Delete: {
      std::vector<std::string> ids;
      for (int n : op.records) ids.push_back(id_for(n));
      store.delete_batch(ids);
      break;
    }
    case OpKind::AddEdge:
      store.add_edge(op.edges.front());
      break;
    case OpKind::AddEdges:
      store.add_edges(op.edges);
      break;
    case OpKind::RemoveEdge:
      for (const Edge& edge : op.edges) store.remove_edge(edge.from_id, edge.to_id, edge.edge_type);
      break;
    case OpKind::Checkpoint:
      store.checkpoint_wal_locked();
      break;
    case OpKind::Flush:
      store.flush();
      break;
  }
}

void run_writer(const std::string& scenario, const std::string& path, std::size_t first,
                Reporter& report) {
  report.started();
  VectorStoreOptions options;
  options.dimensions = DIM;
  auto store = open_with_options(path, options);
  const std::vector<Op> ops = scenario_ops(scenario);
  for (std::size_t i = first; i < ops.size(); ++i) {
    report.beginning(i);
    run_op(*store, ops[i]);
    report.acknowledged(i);
  }
}

// ---- the model ------------------------------------------------------------------

using EdgeKey = std::tuple<std::string, std::string, std::string>;
EdgeKey key_of(const Edge& edge) { return {edge.from_id, edge.to_id, edge.edge_type}; }

// What the database holds after a run of operations.
struct Model {
  std::map<int, int> records;  // record number to version
  std::map<EdgeKey, Edge> edges;

  void apply(const Op& op) {
    switch (op.kind) {
      case OpKind::Insert:
      case OpKind::InsertBatchAndFlush:
        for (std::size_t i = 0; i < op.records.size(); ++i) {
          records.insert_or_assign(op.records[i], op.version(i));
        }
        break;
      case OpKind::Delete:
        for (int n : op.records) {
          records.erase(n);
          std::erase_if(edges, [&](const auto& entry) {
            return entry.second.from_id == id_for(n) || entry.second.to_id == id_for(n);
          });
        }
        break;
      case OpKind::AddEdge:
      case OpKind::AddEdges:
        for (const Edge& edge : op.edges) edges.insert_or_assign(key_of(edge), edge);
        break;
      case OpKind::RemoveEdge:
        for (const Edge& edge : op.edges) edges.erase(key_of(edge));
        break;
      case OpKind::Checkpoint:
      case OpKind::Flush:
        break;
    }
  }
};

// ---- the parent -----------------------------------------------------------------

int record_number(const std::string& id) {
  EXPECT_EQ(id.rfind("id", 0), 0u) << id;
  return std::stoi(id.substr(2));
}

// The versions of record n that may be stored: the acknowledged one and the
// one the cut-off operation wrote.
std::set<int> allowed_versions(const Model& before, const Model& after, int n) {
  std::set<int> out;
  if (const auto it = before.records.find(n); it != before.records.end()) out.insert(it->second);
  if (const auto it = after.records.find(n); it != after.records.end()) out.insert(it->second);
  return out;
}

void check_records(const VectorStore& store, const Model& before, const Model& after,
                   const std::string& where) {
  for (const auto& [n, version] : before.records) {
    if (!after.records.contains(n)) continue;  // the cut-off operation deletes it
    EXPECT_TRUE(store.contains(id_for(n))) << where << ": acknowledged insert lost: " << n;
  }
  const std::vector<std::string> ids = store.ids();
  EXPECT_EQ(ids.size(), store.len()) << where;
  std::map<std::string, std::vector<float>> stored;
  std::map<int, std::uint64_t> per_group;
  for (const std::string& id : ids) {
    const int n = record_number(id);
    const std::set<int> versions = allowed_versions(before, after, n);
    EXPECT_FALSE(versions.empty()) << where << ": deleted or never written: " << n;
    const auto got = store.get(id);
    ASSERT_TRUE(got.has_value()) << where << ": listed but not readable: " << n;
    const bool whole = std::any_of(versions.begin(), versions.end(), [&](int v) {
      return got->first == vec_for(n, v) && got->second == metadata_for(n, v);
    });
    EXPECT_TRUE(whole) << where << ": half-applied or stale " << n;
    stored.emplace(id, got->first);
    ++per_group[static_cast<int>(got->second.find("g")->as_integer())];
  }
  // The indexes agree with the stored records: every hit's distance is that
  // of its stored vector, and every filter count that of a scan.
  for (std::size_t i = 0; i < ids.size(); i += 1 + ids.size() / 8) {
    const std::vector<float>& query = stored.at(ids[i]);
    const auto hits = store.search_with_options(query, 10, nullptr, std::nullopt, std::nullopt);
    ASSERT_FALSE(hits.empty()) << where;
    EXPECT_EQ(hits[0].distance, 0.0f) << where << ": a stored vector is not found";
    for (const SearchResult& hit : hits) {
      const auto it = stored.find(hit.id);
      ASSERT_NE(it, stored.end()) << where << ": hit of a record not listed: " << hit.id.substr(0, 12);
      // The search may compute distances through the norms, which loses a
      // little precision; a replaced vector is off by far more.
      const float expected = distance::l2_distance_squared(query.data(), it->second.data(), DIM);
      const float scale = distance::norm_squared(query.data(), DIM) +
                          distance::norm_squared(it->second.data(), DIM);
      EXPECT_NEAR(hit.distance * hit.distance, expected, 1e-5f * scale + 1e-4f)
          << where << ": hit distance is not that of the stored vector of "
          << hit.id.substr(0, 12);
    }
  }
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(store.count_by_filter(MetadataFilter::Eq{"g", JsonValue(g)}), per_group[g])
        << where << ": filter count of g == " << g << " differs from a scan";
  }
}

void check_edges(const VectorStore& store, const Model& before, const Model& after,
                 const std::string& where) {
  std::map<EdgeKey, Edge> present;
  store.read_edges([&](const edge_store::EdgeStore* edges) {
    if (edges == nullptr) return;
    for (Edge edge : edges->all_edges()) present.emplace(key_of(edge), std::move(edge));
    EXPECT_EQ(edges->edge_count(), present.size()) << where;
  });
  for (const auto& [key, edge] : present) {
    const auto was = before.edges.find(key);
    const auto is = after.edges.find(key);
    const bool known = (was != before.edges.end() && was->second == edge) ||
                       (is != after.edges.end() && is->second == edge);
    EXPECT_TRUE(known) << where << ": edge never written like this: " << edge.from_id << "->"
                       << edge.to_id << " " << edge.edge_type << " weight " << edge.weight;
    EXPECT_TRUE(store.contains(edge.from_id) && store.contains(edge.to_id))
        << where << ": edge without its records: " << edge.from_id << "->" << edge.to_id;
  }
  for (const auto& [key, edge] : before.edges) {
    const auto is = after.edges.find(key);
    if (is == after.edges.end() || !(is->second == edge)) continue;
    const auto got = present.find(key);
    EXPECT_TRUE(got != present.end()) << where << ": acknowledged edge lost: " << edge.from_id
                                      << "->" << edge.to_id << " " << edge.edge_type;
  }
  if (present.empty()) return;
  // The graph queries walk what was recovered and reach only live records.
  const Edge& some = present.begin()->second;
  store.read_edges([&](const edge_store::EdgeStore* edges) {
    for (const std::string& id :
         edges->traverse(some.from_id, 3, EdgeDirection::Both, std::nullopt)) {
      EXPECT_TRUE(store.contains(id)) << where << ": traversal reached a deleted record " << id;
    }
    const auto path = edges->shortest_path(some.from_id, some.to_id, 2, EdgeDirection::Outgoing,
                                           some.edge_type);
    ASSERT_TRUE(path.has_value()) << where;
    EXPECT_EQ(path->back(), some.to_id) << where;
  });
}

void check_survivors(const std::string& path, const Model& before, const Model& after,
                     const std::string& where) {
  std::unique_ptr<VectorStore> store;
  ASSERT_NO_THROW(store = open_after_writer_died(path)) << where;
  check_records(*store, before, after, where);
  check_edges(*store, before, after, where);
}

// The database's files as they are, to be put back after a damage.
class SavedFiles {
 public:
  explicit SavedFiles(const std::string& path) {
    for (const char* ext : {".ruvo", ".wal", ".wal.meta", ".vecs", ".records"}) {
      const std::string file = path + ext;
      files_.emplace_back(file, std::filesystem::exists(file)
                                    ? std::optional(ruvo::testing::read_bytes(file))
                                    : std::nullopt);
    }
  }
  void restore() const {
    for (const auto& [file, bytes] : files_) {
      if (bytes) {
        ruvo::testing::write_bytes(file, *bytes);
      } else {
        std::filesystem::remove(file);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> files_;
};

// Damages the records snapshot or the epoch file in a seeded way: either the
// open refuses, naming the damaged file, or everything acknowledged is there
// and the indexes agree with it. The files are then put back for the chain.
void check_damaged_files(const std::string& path, const Model& before, const Model& after,
                         const std::string& where, std::mt19937& schedule) {
  const SavedFiles saved(path);
  const bool records = std::filesystem::exists(path + ".records") && schedule() % 2 == 0;
  const std::string target = path + (records ? ".records" : ".wal.meta");
  std::string damage;
  if (!std::filesystem::exists(target) || schedule() % 4 == 0) {
    std::filesystem::remove(target);
    damage = "removed";
  } else {
    auto bytes = ruvo::testing::read_bytes(target);
    const std::size_t at = bytes.empty() ? 0 : schedule() % bytes.size();
    if (schedule() % 2 == 0 || bytes.empty()) {
      bytes.resize(records ? at : (schedule() % 2 == 0 ? 31 : 33));
      damage = "cut to " + std::to_string(bytes.size());
    } else {
      bytes[at] ^= 0x20;
      damage = "byte " + std::to_string(at) + " flipped";
    }
    ruvo::testing::write_bytes(target, bytes);
  }
  const std::string what = where + ", " + target.substr(path.size()) + " " + damage;
  try {
    const std::unique_ptr<VectorStore> store = open(path);
    check_records(*store, before, after, what);
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(target), std::string::npos)
        << what << ": the error does not name the damaged file: " << e.what();
  }
  saved.restore();
}

// One chain of kill points on one database.// One chain of kill points on one database. The kill points of a chain come
// from a seeded schedule: how many reports to wait for (the first report
// comes before the database is opened, so the smallest counts cut into its
// recovery) and how long to pause before the kill.
struct Chain {
  const char* scenario;
  int seed;
};

constexpr int KILL_POINTS_PER_CHAIN = 12;
// 1012 and 1015 kill their first writer while it creates the database.
constexpr int CHAIN_SEEDS[] = {1000, 1001, 1002, 1003, 1012, 1015};

class CrashTest : public ::testing::TestWithParam<Chain> {};

TEST_P(CrashTest, AcknowledgedWorkSurvivesAKill) {
  const std::string scenario = GetParam().scenario;
  const std::vector<Op> ops = scenario_ops(scenario);
  std::mt19937 schedule(static_cast<std::uint32_t>(GetParam().seed));
  ruvo::testing::TempDir dir;
  const std::string path = dir.file("db");
  Model acknowledged;
  std::size_t next = 0;
  // The operation a writer began and did not finish stays in doubt until a
  // later writer finishes it; ops.size() stands for none.
  std::size_t in_doubt = ops.size();
  for (int point = 0; point < KILL_POINTS_PER_CHAIN && next < ops.size(); ++point) {
    const int reports = 1 + static_cast<int>(schedule() % 14);
    const int pause_us = static_cast<int>(schedule() % 1500);
    const WriterRun run = run_and_kill(
        {"--crash-child", scenario, path, std::to_string(next)}, reports, pause_us);
    if (run.last_acknowledged) {
      for (std::size_t i = next; i <= *run.last_acknowledged; ++i) acknowledged.apply(ops[i]);
      next = *run.last_acknowledged + 1;
      in_doubt = ops.size();
    }
    if (run.cut_off) in_doubt = *run.cut_off;
    Model with_cut_off = acknowledged;
    if (in_doubt < ops.size()) with_cut_off.apply(ops[in_doubt]);
    const std::string where = scenario + " seed " + std::to_string(GetParam().seed) +
                              " kill point " + std::to_string(point) + " after " +
                              std::to_string(reports) + " reports, at operation " +
                              std::to_string(next);
    check_survivors(path, acknowledged, with_cut_off, where);
    if (::testing::Test::HasFailure()) return;
    if (scenario == "checkpoint" || scenario == "mixed") {
      check_damaged_files(path, acknowledged, with_cut_off, where, schedule);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

std::vector<Chain> chains() {
  std::vector<Chain> out;
  for (const char* scenario : {"single", "batch", "delete", "checkpoint", "edges", "mixed"}) {
    for (const int seed : CHAIN_SEEDS) out.push_back({scenario, seed});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashTest, ::testing::ValuesIn(chains()),
                         [](const ::testing::TestParamInfo<Chain>& info) {
                           return std::string(info.param.scenario) + "_" +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace ruvonex::vector::store::persistence

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--crash-child") == 0) {
    ruvonex::vector::store::persistence::testing::Reporter report(std::atoi(argv[5]));
    try {
      ruvonex::vector::store::persistence::run_writer(argv[2], argv[3], std::stoul(argv[4]),
                                                      report);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writer: %s\n", e.what());
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
