/*
 * Checks how VectorStore keeps its in-memory edges in step with the backend's log, and what
 * deleting or compacting records does to edges. The persistent tests compare the backend's
 * recorded calls as exact strings in order, then read the edges back through read_edges. Additions
 * are logged and synced before memory changes, while a removal changes memory first, so the
 * failure tests expect opposite outcomes. The other tests use a store without a backend and look
 * at memory alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/vector/store/backend_testing.h"
#include "src/vector/store/vector_store.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::store::edge_ops_test {
namespace {

using edge_store::Edge;
using edge_store::EdgeDirection;
using edge_store::EdgeStore;
using types::JsonValue;
using Object = JsonValue::Object;
using Calls = std::vector<std::string>;

using testing::error_of;

Edge edge(std::string from, std::string to, std::string type = "t", float weight = 1.0f,
          std::optional<JsonValue> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

// A store that has not created its edge store counts as zero here, just like one whose edges were
// all removed; has_edge_store tells the two apart.
std::uint64_t edge_count(const VectorStore& store) {
  return store.read_edges([](const EdgeStore* edges) { return edges ? edges->edge_count() : 0; });
}

bool has_edge_store(const VectorStore& store) {
  return store.read_edges([](const EdgeStore* edges) { return edges != nullptr; });
}

std::optional<Edge> find(const VectorStore& store, const std::string& from, const std::string& to,
                         const std::string& type = "t") {
  // The return type is spelled out because the two returns differ in type, which deduction would
  // reject.
  return store.read_edges([&](const EdgeStore* edges) -> std::optional<Edge> {
    if (!edges) return std::nullopt;
    return edges->get_edge(from, to, type);
  });
}

TEST(StoreEdges, BatchIsLoggedInFullAndSyncedOnceBeforeItIsApplied) {
  PersistentStore p;
  VectorStore& store = *p.store;
  EXPECT_EQ(store.add_edges({}), 0u);
  EXPECT_FALSE(has_edge_store(store)) << "an empty batch creates nothing";
  EXPECT_TRUE(p.backend->calls.empty());

  // Three edges with two identities: (a, b, t) twice and (a, a, self) once. The log keeps all
  // three, and it tells absent metadata, printed as nothing, from a JSON null.
  const std::size_t added = store.add_edges(
      {edge("a", "b", "t", 1.0f), edge("a", "b", "t", 2.0f, JsonValue(Object{{"k", 1}})),
       edge("a", "a", "self", 0.5f, JsonValue())});
  EXPECT_EQ(added, 2u) << "a repeated identity counts once";
  EXPECT_EQ(p.backend->calls, (Calls{"insert_edge a b t 1.000000", "insert_edge a b t 2.000000 {\"k\":1}",
                                     "insert_edge a a self 0.500000 null", "sync"}));
  ASSERT_TRUE(find(store, "a", "b"));
  EXPECT_EQ(find(store, "a", "b")->weight, 2.0f) << "the last occurrence wins";
  EXPECT_EQ(store.add_edges({edge("a", "b", "t", 3.0f)}), 0u);
  EXPECT_EQ(find(store, "a", "b")->weight, 3.0f);
  EXPECT_EQ(edge_count(store), 2u);
}

TEST(StoreEdges, AFailedLogLeavesTheEdgesUnchanged) {
  for (bool fail_sync : {false, true}) {
    PersistentStore p;
    VectorStore& store = *p.store;
    // This edge has to be in place before a fault is switched on. Each round enables one fault,
    // first in logging and then in the sync, and both must leave weight 1 and one edge.
    store.add_edge(edge("a", "b", "t", 1.0f));
    p.backend->fail_log = !fail_sync;
    p.backend->fail_sync = fail_sync;
    EXPECT_NE(error_of([&] { store.add_edge(edge("a", "b", "t", 5.0f)); }), "(no error)");
    EXPECT_NE(error_of([&] { store.add_edges({edge("x", "y"), edge("y", "z")}); }), "(no error)");
    EXPECT_EQ(find(store, "a", "b")->weight, 1.0f);
    EXPECT_EQ(edge_count(store), 1u);
  }
}

TEST(StoreEdges, RemovalIsAppliedThenLogged) {
  PersistentStore p;
  VectorStore& store = *p.store;
  EXPECT_FALSE(store.remove_edge("a", "b", "t"));
  EXPECT_FALSE(has_edge_store(store)) << "removal never creates the edge store";
  store.add_edge(edge("a", "b"));
  store.add_edge(edge("b", "c"));
  p.backend->calls.clear();
  EXPECT_FALSE(store.remove_edge("a", "b", "other"));
  EXPECT_TRUE(p.backend->calls.empty());
  EXPECT_TRUE(store.remove_edge("a", "b", "t"));
  EXPECT_EQ(p.backend->calls, (Calls{"delete_edge a b t", "sync"}));

  // b to c is the only edge left. The call reports the failed sync, yet the count drops from 1 to
  // 0.
  p.backend->fail_sync = true;
  EXPECT_EQ(error_of([&] { store.remove_edge("b", "c", "t"); }), "sync failed");
  EXPECT_EQ(edge_count(store), 0u) << "the removal stands in memory";
}

TEST(StoreEdges, DeletingRecordsRemovesTheirEdgesAndLogsThemFirst) {
  PersistentStore p;
  VectorStore& store = *p.store;
  for (const char* id : {"a", "b", "c"}) store.set(id, {1, 2}, JsonValue());
  store.add_edges({edge("a", "b"), edge("a", "c"), edge("c", "b"), edge("c", "c")});
  p.backend->calls.clear();
  // The second a and the id without a record do not count, hence 2. The edge a to b touches both
  // deleted ids but is logged once, under a; b adds only c to b. The self-loop on c survives.
  const std::vector<std::string> ids{"a", "b", "missing", "a"};
  EXPECT_EQ(store.delete_batch(ids), 2u);
  EXPECT_EQ(p.backend->calls, (Calls{"delete_edge a b t", "delete_edge a c t", "delete_edge c b t",
                                     "delete a", "delete b", "sync"}));
  EXPECT_EQ(edge_count(store), 1u);
  EXPECT_TRUE(find(store, "c", "c"));
  store.read_edges([](const EdgeStore* edges) {
    EXPECT_TRUE(edges->neighbors("c", EdgeDirection::Incoming, std::nullopt) ==
                std::vector<std::string>{"c"});
  });
}

TEST(StoreEdges, DeleteByFilterDeletesMatchingRecordsWithTheirEdges) {
  VectorStore store({});
  store.set("a", {1, 2}, JsonValue(Object{{"kind", "x"}}));
  store.set("b", {1, 2}, JsonValue(Object{{"kind", "y"}}));
  store.set("c", {1, 2}, JsonValue());
  store.enable_sparse();
  store.set_sparse("d", sparse::SparseVector::from_pairs({{1, 1.0f}}),
                   JsonValue(Object{{"kind", "x"}}));
  store.add_edges({edge("a", "b"), edge("b", "c"), edge("d", "c")});
  const MetadataFilter none(MetadataFilter::Eq{"kind", JsonValue("z")});
  EXPECT_EQ(store.delete_by_filter(none), 0u);
  // Matches a and the sparse-only d, which takes away a to b and d to c and leaves b to c.
  const MetadataFilter x(MetadataFilter::Eq{"kind", JsonValue("x")});
  EXPECT_EQ(store.delete_by_filter(x), 2u);
  EXPECT_TRUE(store.contains("b"));
  EXPECT_TRUE(store.contains("c"));
  EXPECT_EQ(edge_count(store), 1u);
  // d was the one sparse record, so searching with its own vector must find nothing.
  EXPECT_TRUE(store.sparse_search(sparse::SparseVector::from_pairs({{1, 1.0f}}), 10, nullptr)
                  .empty());
}

TEST(StoreEdges, CompactionKeepsOnlyEdgesBetweenLiveRecords) {
  VectorStore store({});
  for (const char* id : {"a", "b", "c"}) store.set(id, {1, 2}, JsonValue());
  store.add_edges({edge("a", "b"), edge("b", "a", "u"), edge("a", "c"), edge("x", "y"),
                   edge("a", "x")});
  store.set("a", {3, 4}, JsonValue());  // replaced: still live under a new slot
  // Deleting c through the record table only would leave its edge; delete_batch
  // removes it, and compaction removes the edges of ids that never had records.
  const std::vector<std::string> gone{"c"};
  // Five edges become four here, as a to c goes with its record. Compaction then drops x to y and
  // a to x, leaving the pair between a and b.
  store.delete_batch(gone);
  EXPECT_EQ(edge_count(store), 4u);
  ASSERT_GT(store.compact(), 0u);
  EXPECT_EQ(edge_count(store), 2u);
  EXPECT_TRUE(find(store, "a", "b"));
  EXPECT_TRUE(find(store, "b", "a", "u"));
  store.read_edges([](const EdgeStore* edges) {
    EXPECT_TRUE(edges->neighbors("a", EdgeDirection::Outgoing, std::nullopt) ==
                std::vector<std::string>{"b"});
  });
}

TEST(StoreEdges, InMemoryStoreNeedsNoBackend) {
  VectorStore store({});
  store.add_edge(edge("a", "b"));
  EXPECT_EQ(store.add_edges({edge("b", "c")}), 1u);
  EXPECT_TRUE(store.remove_edge("a", "b", "t"));
  EXPECT_EQ(edge_count(store), 1u);
}

}  // namespace
}  // namespace ruvonex::vector::store::edge_ops_test
