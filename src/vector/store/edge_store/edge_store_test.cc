/*
 * Tests the in-memory behaviour of EdgeStore on small hand-built graphs. An edge is identified by
 * its two ids and its type, and is seen from both ends, so most tests change the store through one
 * end and check the outgoing and incoming views together with the count. List order is part of
 * what is checked: updates keep it, remove_edge disturbs it in a fixed way, and remove_all_for
 * preserves it.
 */
#include "src/vector/store/edge_store/edge_store.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ruvonex::vector::store::edge_store::edge_store_test {
namespace {

using types::JsonValue;

Edge edge(std::string from, std::string to, std::string type, float weight = 1.0f,
          std::optional<JsonValue> metadata = std::nullopt) {
  return Edge{std::move(from), std::move(to), std::move(type), weight, std::move(metadata)};
}

// Uses at(), so an id without a key throws and fails the test, while a key with an empty list
// gives an empty result.
std::vector<std::string> peers(const AdjacencyMap& map, const std::string& id) {
  std::vector<std::string> out;
  for (const EdgeRecord& r : map.at(id)) out.push_back(r.peer_id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(EdgeStoreTest, UpsertKeepsPlaceAndCount) {
  EdgeStore store;
  store.add_edge(edge("a", "b", "t", 1.0f, JsonValue(JsonValue::Object{{"k", 1}})));
  store.add_edge(edge("a", "c", "t"));
  store.add_edge(edge("a", "b", "t", 2.0f));  // same identity, no metadata
  EXPECT_EQ(store.edge_count(), 2u);
  EXPECT_EQ(peers(store.outgoing(), "a"), (Ids{"b", "c"}));
  const auto e = store.get_edge("a", "b", "t");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->weight, 2.0f);
  EXPECT_FALSE(e->metadata) << "re-adding without metadata clears it";
  // Both directions carry the new values.
  EXPECT_EQ(store.get_incoming("b", std::nullopt), std::vector<Edge>{*e});

  store.add_edge(edge("a", "b", "u"));
  EXPECT_EQ(store.edge_count(), 3u);
  EXPECT_FALSE(store.get_edge("b", "a", "t")) << "lookup is directional";
}

TEST(EdgeStoreTest, RemoveMovesLastRecordIntoTheHole) {
  EdgeStore store;
  for (const char* to : {"b", "c", "d"}) store.add_edge(edge("a", to, "t"));
  store.add_edge(edge("x", "c", "t"));
  store.add_edge(edge("y", "c", "t"));
  // The outgoing list b, c, d loses its first record and d takes that slot, giving d, c. The next
  // removal does the same to the incoming list of c: a, x, y becomes y, x.
  EXPECT_TRUE(store.remove_edge("a", "b", "t"));
  EXPECT_EQ(peers(store.outgoing(), "a"), (Ids{"d", "c"}));
  EXPECT_TRUE(store.remove_edge("a", "c", "t"));
  EXPECT_EQ(peers(store.incoming(), "c"), (Ids{"y", "x"}));
  EXPECT_EQ(store.edge_count(), 3u);

  // Three ways to miss: an edge already removed, a known pair under another type, and an unknown
  // id. None may change the count.
  EXPECT_FALSE(store.remove_edge("a", "b", "t"));
  EXPECT_FALSE(store.remove_edge("a", "d", "other"));
  EXPECT_FALSE(store.remove_edge("nobody", "d", "t"));
  EXPECT_EQ(store.edge_count(), 3u);

  // Keys whose lists were emptied stay (and are still listed as nodes).
  EXPECT_TRUE(store.remove_edge("a", "d", "t"));
  EXPECT_TRUE(store.outgoing().at("a").empty());
  EXPECT_EQ(store.node_ids(), (Ids{"a", "b", "c", "d", "x", "y"}));
  EXPECT_EQ(store.node_degree("a", EdgeDirection::Both, std::nullopt), 0u);
}

TEST(EdgeStoreTest, SelfLoopIsOneEdge) {
  EdgeStore store;
  store.add_edge(edge("a", "a", "t"));
  EXPECT_EQ(store.get_edges("a", EdgeDirection::Both, std::nullopt).size(), 1u);
  // The loop stands in both lists of a, and neighbors() joins the lists without removing
  // duplicates. Edge and degree queries count it once.
  EXPECT_EQ(store.neighbors("a", EdgeDirection::Both, std::nullopt), (Ids{"a", "a"}));
  EXPECT_EQ(store.edges_involving("a"), (std::vector<EdgeTriple>{{"a", "a", "t"}}));
  for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
    EXPECT_EQ(store.node_degree("a", d, std::nullopt), 1u);
  }
  EXPECT_EQ(std::distance(store.all_edges().begin(), store.all_edges().end()), 1);
  store.remove_all_for("a");
  EXPECT_EQ(store.edge_count(), 0u);
  // Unlike remove_edge, which leaves empty lists behind, remove_all_for drops the keys of the node
  // itself.
  EXPECT_TRUE(store.outgoing().empty());
  EXPECT_TRUE(store.incoming().empty());
}

TEST(EdgeStoreTest, PerNodeQueriesFollowListOrderAndTypeFilter) {
  EdgeStore store;
  store.add_edge(edge("a", "b", "t"));
  store.add_edge(edge("b", "a", "t"));
  store.add_edge(edge("a", "c", "u"));
  store.add_edge(edge("d", "a", "u"));
  store.add_edge(edge("a", "", ""));

  EXPECT_EQ(store.neighbors("a", EdgeDirection::Outgoing, std::nullopt), (Ids{"b", "c", ""}));
  EXPECT_EQ(store.neighbors("a", EdgeDirection::Incoming, std::nullopt), (Ids{"b", "d"}));
  // Outgoing peers come first, then incoming ones, each in list order; b appears twice because
  // edges run both ways.
  EXPECT_EQ(store.neighbors("a", EdgeDirection::Both, std::nullopt), (Ids{"b", "c", "", "b", "d"}));
  EXPECT_EQ(store.neighbors("a", EdgeDirection::Both, "u"), (Ids{"c", "d"}));
  EXPECT_EQ(store.neighbors("a", EdgeDirection::Both, ""), (Ids{""})) << "empty type is a type";
  EXPECT_TRUE(store.neighbors("zzz", EdgeDirection::Both, std::nullopt).empty());

  // An edge met through the incoming list keeps its stored direction, so b to a is not turned
  // round.
  const std::vector<Edge> both = store.get_edges("a", EdgeDirection::Both, "t");
  EXPECT_EQ(both, (std::vector<Edge>{edge("a", "b", "t"), edge("b", "a", "t")}));
  EXPECT_EQ(store.node_degree("a", EdgeDirection::Both, std::nullopt), 5u);
  EXPECT_EQ(store.node_degree("a", EdgeDirection::Incoming, "u"), 1u);

  EXPECT_EQ(store.edges_involving("a"),
            (std::vector<EdgeTriple>{
                {"a", "b", "t"}, {"a", "c", "u"}, {"a", "", ""}, {"b", "a", "t"}, {"d", "a", "u"}}));
  EXPECT_EQ(store.edge_types(), (Ids{"", "t", "u"}));
  EXPECT_EQ(store.node_ids(), (Ids{"", "a", "b", "c", "d"}));

  std::vector<Edge> all(store.all_edges().begin(), store.all_edges().end());
  EXPECT_EQ(all.size(), store.edge_count());
}

TEST(EdgeStoreTest, RemoveAllForCleansBothDirectionsKeepingOrder) {
  EdgeStore store;
  store.add_edge(edge("a", "b", "t"));
  store.add_edge(edge("b", "c", "t"));
  store.remove_all_for("b");
  EXPECT_EQ(store.edge_count(), 0u);
  // The neighbours of the removed node keep their keys with emptied lists; the keys of b itself
  // are gone.
  EXPECT_TRUE(store.outgoing().at("a").empty());
  EXPECT_TRUE(store.incoming().at("c").empty());
  EXPECT_FALSE(store.outgoing().contains("b"));
  EXPECT_FALSE(store.incoming().contains("b"));

  EdgeStore ordered;
  // x sits in the middle on purpose: filling its hole with the last record would give p, r, q
  // instead of p, q, r.
  for (const char* from : {"p", "x", "q", "r"}) ordered.add_edge(edge(from, "hub", "t"));
  ordered.remove_all_for("x");
  EXPECT_EQ(peers(ordered.incoming(), "hub"), (Ids{"p", "q", "r"}));
  ordered.remove_all_for("nobody");
  EXPECT_EQ(ordered.edge_count(), 3u);
}

TEST(EdgeStoreTest, GcOrphanedKeepsOnlyEdgesBetweenLiveIds) {
  EdgeStore store;
  store.add_edge(edge("a", "b", "t"));
  // This edge goes because its target is not live, the next one because its source is not; both
  // ends must be in the set.
  store.add_edge(edge("b", "dead", "t"));
  store.add_edge(edge("ghost", "a", "t"));
  store.add_edge(edge("b", "a", "u"));
  store.gc_orphaned(IdSet{"a", "b"});
  EXPECT_EQ(store.edge_count(), 2u);
  std::vector<Edge> all(store.all_edges().begin(), store.all_edges().end());
  // Sorted so that the check does not rest on the order of all_edges(); the two survivors have
  // different sources, so from_id settles it.
  std::sort(all.begin(), all.end(),
            [](const Edge& x, const Edge& y) { return x.from_id < y.from_id; });
  EXPECT_EQ(all, (std::vector<Edge>{edge("a", "b", "t"), edge("b", "a", "u")}));
  EXPECT_TRUE(store.incoming().at("dead").empty());

  store.gc_orphaned(IdSet{});
  EXPECT_EQ(store.edge_count(), 0u);
}

// Copies, moves and assignments answer for their own edges, the diagnostic
// views included.
TEST(EdgeStoreTest, CopiesAndAssignmentsAnswerForThemselves) {
  EdgeStore a;
  a.add_edge(edge("x", "y", "t"));
  EdgeStore b;
  b.add_edge(edge("p", "q", "u"));
  // Asks for the view before the assignment, so a view kept from the old edges would show up in
  // the comparisons below.
  ASSERT_TRUE(a.outgoing().contains("x"));
  a = b;
  EXPECT_EQ(a.outgoing(), b.outgoing());
  EXPECT_EQ(a.incoming(), b.incoming());

  EdgeStore c(a);
  c.add_edge(edge("q", "r", "u"));
  EXPECT_EQ(c.traverse("p", 2, EdgeDirection::Outgoing, std::nullopt), (Ids{"q", "r"}));
  // The edge q to r was added to the copy alone, so the same walk from a must still end at q.
  EXPECT_EQ(a.traverse("p", 2, EdgeDirection::Outgoing, std::nullopt), (Ids{"q"}));
  const EdgeStore d(std::move(c));
  // The path has two edges, exactly the limit of 2; with a limit of 1 the search would give up
  // after reaching q.
  EXPECT_EQ(d.shortest_path("p", "r", 2, EdgeDirection::Outgoing, "u"), (Ids{"p", "q", "r"}));
  EXPECT_EQ(d.outgoing().at("q").size(), 1u);
}

}  // namespace
}  // namespace ruvonex::vector::store::edge_store::edge_store_test
