/*
 * Checks the edge store's graph queries, first on small hand-written graphs, then on random ones
 * against simpler reference structures. Where a Model is used, it receives the same changes as the
 * EdgeStore and must keep its lists in the same order, because neighbor order decides discovery
 * order and so which of several equally short paths wins. reference_bfs walks the Model and
 * records hits and parents, and bfs_path turns those parents into the exact path shortest_path
 * must return. The generators start from fixed seeds, so a seed named in a failure trace replays
 * the same draws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "src/vector/store/edge_store/edge_store.h"

namespace ruvonex::vector::store::edge_store::graph_queries_test {
namespace {

using Ids = std::vector<std::string>;
// Passed as the type filter, an empty optional lets edges of every type through.
constexpr auto ALL = std::nullopt;

// Weight is fixed at 1 and metadata is absent, so edges built here with the same ends and type
// compare equal to what a query returns.
Edge edge(std::string from, std::string to, std::string type = "t") {
  return Edge{std::move(from), std::move(to), std::move(type), 1.0f, std::nullopt};
}

// "n" followed by the number. (Built by appending: GCC 12 reports a false
// -Wrestrict for "n" + std::to_string(n) at -O3.)
std::string node_name(unsigned n) {
  std::string name = "n";
  name += std::to_string(n);
  return name;
}

// Edges go in one at a time in the order given, which sets the neighbor order the expected results
// rely on.
EdgeStore store_of(const std::vector<Edge>& edges) {
  EdgeStore store;
  for (const Edge& e : edges) store.add_edge(e);
  return store;
}

TEST(GraphQueriesTest, ChainCases) {
  const EdgeStore chain = store_of({edge("a", "b"), edge("b", "c"), edge("c", "d")});
  EXPECT_EQ(chain.traverse("a", 2, EdgeDirection::Outgoing, ALL), (Ids{"b", "c"}));
  EXPECT_TRUE(chain.traverse("a", 2, EdgeDirection::Incoming, ALL).empty());
  EXPECT_TRUE(chain.traverse("a", 0, EdgeDirection::Outgoing, ALL).empty());
  EXPECT_TRUE(chain.has_path("a", "d", 3, EdgeDirection::Outgoing, ALL));
  // The way from a to d has three edges, so a limit of 3 finds it and 2 does not.
  EXPECT_FALSE(chain.has_path("a", "d", 2, EdgeDirection::Outgoing, ALL));
  EXPECT_FALSE(chain.has_path("a", "b", 0, EdgeDirection::Outgoing, ALL));
  // A node reaches itself in zero steps, even an id that no edge has ever mentioned.
  EXPECT_TRUE(chain.has_path("zz", "zz", 0, EdgeDirection::Outgoing, ALL));
  EXPECT_EQ(chain.shortest_path("a", "d", 10, EdgeDirection::Outgoing, ALL),
            (Ids{"a", "b", "c", "d"}));
  EXPECT_EQ(chain.shortest_path("d", "a", 10, EdgeDirection::Outgoing, ALL), std::nullopt);
  // With Both, edges may be walked against their stored direction, so the chain can be climbed
  // back from d.
  EXPECT_EQ(chain.shortest_path("d", "a", 10, EdgeDirection::Both, ALL), (Ids{"d", "c", "b", "a"}));
  EXPECT_EQ(chain.shortest_path("a", "b", 0, EdgeDirection::Outgoing, ALL), std::nullopt);
  EXPECT_EQ(chain.shortest_path("q", "q", 0, EdgeDirection::Outgoing, ALL), (Ids{"q"}));
}

TEST(GraphQueriesTest, CyclesDoNotListTheStart) {
  const EdgeStore store = store_of({edge("a", "b"), edge("b", "a")});
  EXPECT_EQ(store.traverse("a", 5, EdgeDirection::Outgoing, ALL), (Ids{"b"}));
  // Here b is met twice from a, once through each edge, and must still be listed once.
  EXPECT_EQ(store.traverse("a", 5, EdgeDirection::Both, ALL), (Ids{"b"}));
}

// An empty-string id is an ordinary node: a path through it must not be cut
// short as if it were the start's missing parent.
TEST(GraphQueriesTest, ShortestPathThroughEmptyId) {
  const EdgeStore store = store_of({edge("a", ""), edge("", "c")});
  EXPECT_EQ(store.shortest_path("a", "c", 5, EdgeDirection::Outgoing, ALL), (Ids{"a", "", "c"}));
  EXPECT_EQ(store.shortest_path("", "c", 5, EdgeDirection::Outgoing, ALL), (Ids{"", "c"}));
  EXPECT_EQ(store.shortest_path("c", "", 5, EdgeDirection::Incoming, ALL), (Ids{"c", ""}));
}

TEST(GraphQueriesTest, TraverseEdgesKeepsStoredOrientation) {
  const EdgeStore store = store_of({edge("a", "b")});
  const auto hits = store.traverse_edges("b", 1, EdgeDirection::Incoming, ALL);
  ASSERT_EQ(hits.size(), 1u);
  // The hit names the node reached, a, while its edge still reads a to b although the walk went
  // from b to a.
  EXPECT_EQ(hits[0], (TraversalHit{"a", 1, edge("a", "b")}));
  EXPECT_TRUE(store.traverse_edges("b", 0, EdgeDirection::Both, ALL).empty());
}

TEST(GraphQueriesTest, SubgraphCases) {
  const EdgeStore pair = store_of({edge("a", "b"), edge("b", "a")});
  const Subgraph g = pair.subgraph("a", 1, EdgeDirection::Outgoing, ALL);
  EXPECT_EQ(g.node_ids, (Ids{"a", "b"}));
  // Depth 1 never expands b, yet b to a belongs to the result: a subgraph holds the edges between
  // its members, not just the ones the search walked.
  EXPECT_EQ(g.edges, (std::vector<Edge>{edge("a", "b"), edge("b", "a")}));

  const EdgeStore loops = store_of({edge("a", "a", "t"), edge("a", "a", "u"), edge("a", "b")});
  // At depth 0 the start is the only member, so its own loops are the only candidates. The filter
  // drops the "u" loop, and a to b is left out because b is not a member.
  const Subgraph only_start = loops.subgraph("a", 0, EdgeDirection::Both, "t");
  EXPECT_EQ(only_start.node_ids, (Ids{"a"}));
  EXPECT_EQ(only_start.edges, (std::vector<Edge>{edge("a", "a", "t")}));

  const Subgraph lonely = loops.subgraph("nobody", 3, EdgeDirection::Both, ALL);
  EXPECT_EQ(lonely.node_ids, (Ids{"nobody"}));
  EXPECT_TRUE(lonely.edges.empty());
}

// ---- Comparison with a plain breadth-first reference on random graphs ----

// An independent model of the adjacency lists: append on a new identity,
// overwrite in place on an existing one, swap-remove on removal.
struct Model {
  // One edge as seen from one of its ends; the map key holds the other end. Peer and type identify
  // a record within a list, and the weight is a value that can be overwritten.
  struct Rec {
    std::string peer, type;
    float weight;
    bool operator==(const Rec&) const = default;
  };
  // Each edge has two records, one in out under its source and one in in under its target. A list
  // emptied by remove stays in the map, and expect_lists_match compares map sizes, so empty lists
  // count as state the store must share.
  std::map<std::string, std::vector<Rec>> out, in;

  static std::vector<Rec>::iterator find(std::vector<Rec>& list, const std::string& peer,
                                         const std::string& type) {
    return std::find_if(list.begin(), list.end(),
                        [&](const Rec& r) { return r.peer == peer && r.type == type; });
  }
  // The last record fills the gap, which changes the order: removing x from [x, y, z] leaves [z,
  // y]. The position must point at a record, so callers check for the end first or know the record
  // exists.
  static void swap_remove(std::vector<Rec>& list, std::vector<Rec>::iterator pos) {
    *pos = list.back();
    list.pop_back();
  }
  void add(const Edge& e) {
    // Indexing creates both lists on first use. The references stay valid because inserting into a
    // std::map does not move other elements, and a self-loop still has two separate lists since
    // out and in are different maps.
    auto& o = out[e.from_id];
    auto& i = in[e.to_id];
    if (auto p = find(o, e.to_id, e.edge_type); p != o.end()) {
      p->weight = e.weight;
      // The mirror record needs no end check: an edge found in out was pushed to in at the same
      // time, and removals take both.
      find(i, e.from_id, e.edge_type)->weight = e.weight;
    } else {
      o.push_back({e.to_id, e.edge_type, e.weight});
      i.push_back({e.from_id, e.edge_type, e.weight});
    }
  }
  bool remove(const std::string& from, const std::string& to, const std::string& type) {
    // Tested before indexing, because out[from] would otherwise create an empty list for an
    // unknown id and make the map sizes differ.
    if (!out.contains(from)) return false;
    auto p = find(out[from], to, type);
    if (p == out[from].end()) return false;
    swap_remove(out[from], p);
    // The mirror is searched for separately since its position in the target's list is unrelated
    // to its position in the source's list.
    swap_remove(in[to], find(in[to], from, type));
    return true;
  }
  // Drops every edge touching id and id's own lists, keeping the order of
  // the other lists.
  void remove_all(const std::string& id) {
    const auto purge = [&](std::map<std::string, std::vector<Rec>>& own,
                           std::map<std::string, std::vector<Rec>>& mirrors) {
      auto it = own.find(id);
      if (it == own.end()) return;
      // Copied because erasing the map entry destroys the list, while its records are still needed
      // to find the mirrors.
      const std::vector<Rec> recs = it->second;
      own.erase(it);
      for (const Rec& r : recs) {
        if (auto m = mirrors.find(r.peer); m != mirrors.end()) {
          // Erasing in place keeps the survivors in order, unlike swap_remove: dropping x from [x,
          // y, z] leaves [y, z].
          std::erase_if(m->second, [&](const Rec& x) { return x.peer == id && x.type == r.type; });
        }
      }
    };
    // The first pass drops the edges leaving id, the second those arriving. A self-loop's mirror
    // is already gone after the first pass, so the second does not meet it.
    purge(out, in);
    purge(in, out);
  }
  // Summing out alone counts each edge once; adding in would double the result.
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& [k, v] : out) n += v.size();
    return n;
  }
  // (peer, record, stored from, stored to) steps of one node, in neighbor order.
  std::vector<std::pair<std::string, Edge>> steps(const std::string& node, EdgeDirection d,
                                                   const std::optional<std::string>& type) const {
    std::vector<std::pair<std::string, Edge>> s;
    // Outgoing steps come before incoming ones under Both, and this order settles which parent
    // claims a node reachable both ways.
    if (d != EdgeDirection::Incoming && out.contains(node)) {
      for (const Rec& r : out.at(node)) {
        if (!type || r.type == *type) s.push_back({r.peer, Edge{node, r.peer, r.type, r.weight, {}}});
      }
    }
    if (d != EdgeDirection::Outgoing && in.contains(node)) {
      for (const Rec& r : in.at(node)) {
        // The peer is the source here, so the ends are put back in stored order even though the
        // step goes the other way.
        if (!type || r.type == *type) s.push_back({r.peer, Edge{r.peer, node, r.type, r.weight, {}}});
      }
    }
    return s;
  }
};

struct Reference {
  std::vector<TraversalHit> hits;  // discovery order
  // Holds every node reached, the start included with no parent; this doubles as the visited set.
  std::map<std::string, std::optional<std::string>> parent;
};

// Textbook BFS with an explicit parent for each discovered node.
Reference reference_bfs(const Model& m, const std::string& start, std::uint64_t max_depth,
                        EdgeDirection d, const std::optional<std::string>& type) {
  Reference ref;
  ref.parent[start] = std::nullopt;
  std::deque<std::pair<std::string, std::uint64_t>> queue{{start, 0}};
  // A limit of zero skips the loop, leaving no hits and the start as the only known node.
  while (!queue.empty() && max_depth > 0) {
    // Taken by value because pop_front destroys the queue's front element.
    auto [node, depth] = queue.front();
    queue.pop_front();
    // Nodes at the limit were already reported when they were discovered; they are just not
    // expanded.
    if (depth == max_depth) continue;
    for (auto& [peer, e] : m.steps(node, d, type)) {
      // The first discoverer keeps the node. The start is in the map from the beginning, so a
      // cycle cannot list it as a hit.
      if (ref.parent.contains(peer)) continue;
      ref.parent[peer] = node;
      ref.hits.push_back({peer, depth + 1, e});
      queue.push_back({peer, depth + 1});
    }
  }
  return ref;
}

// The path to `to` along the search's first-discovery parents; nothing
// when the search did not reach it.
std::optional<Ids> bfs_path(const Reference& ref, const std::string& from, const std::string& to) {
  if (from != to && !ref.parent.contains(to)) return std::nullopt;
  Ids path{to};
  // Walks from the end towards the start, whose empty parent stops the loop. For a to b to c the
  // path grows as c, b, a and is then reversed.
  for (auto p = ref.parent.at(to); from != to && p; p = ref.parent.at(*p)) path.push_back(*p);
  std::reverse(path.begin(), path.end());
  return path;
}

// Compares the lists record by record in order, not as sets, since a different order would change
// query results.
void expect_lists_match(const EdgeStore& store, const Model& m) {
  EXPECT_EQ(store.edge_count(), m.count());
  for (const auto& [map, model] : {std::pair{&store.outgoing(), &m.out}, {&store.incoming(), &m.in}}) {
    // Equal sizes, together with every model id being found below, mean that neither side has an
    // extra id.
    EXPECT_EQ(map->size(), model->size());
    for (const auto& [id, recs] : *model) {
      ASSERT_TRUE(map->contains(id)) << id;
      std::vector<Model::Rec> got;
      for (const EdgeRecord& r : map->at(id)) got.push_back({r.peer_id, r.edge_type, r.weight});
      EXPECT_EQ(got, recs) << "list of " << id;
    }
  }
}

TEST(GraphQueriesTest, MatchesPlainBreadthFirstSearchOnRandomGraphs) {
  const EdgeDirection directions[] = {EdgeDirection::Outgoing, EdgeDirection::Incoming,
                                      EdgeDirection::Both};
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives 4 to 15 nodes, few enough for repeated edges, self-loops and removals that hit to be
    // common.
    const unsigned node_count = 4 + seed % 12;
    const auto node = [&] {
      const unsigned n = rng() % node_count;
      return n == 0 ? std::string() : node_name(n);  // "" is a node too
    };
    const auto type = [&] { return std::string(rng() % 3 == 0 ? "b" : "a"); };
    EdgeStore store;
    Model model;
    for (int op = 0; op < 60 + static_cast<int>(seed) * 4; ++op) {
      if (rng() % 4 == 0) {
        const std::string from = node(), to = node(), t = type();
        EXPECT_EQ(store.remove_edge(from, to, t), model.remove(from, to, t));
      } else {
        // Braced initialization evaluates its elements left to right, so the draws happen in a
        // fixed order.
        Edge e{node(), node(), type(), static_cast<float>(rng() % 5), std::nullopt};
        store.add_edge(e);
        model.add(e);
      }
    }
    expect_lists_match(store, model);

    for (int q = 0; q < 40; ++q) {
      const std::string from = node(), to = node();
      const EdgeDirection d = directions[rng() % 3];
      // Limits run from 0 to 4, so the zero-step case is drawn too.
      const std::uint64_t depth = rng() % 5;
      const std::optional<std::string> t =
          rng() % 3 == 0 ? std::optional<std::string>(type()) : std::nullopt;
      const EdgeTypeFilter filter = t ? EdgeTypeFilter(*t) : std::nullopt;
      const Reference ref = reference_bfs(model, from, depth, d, t);

      Ids reached;
      for (const auto& h : ref.hits) reached.push_back(h.id);
      EXPECT_EQ(store.traverse(from, depth, d, filter), reached);
      EXPECT_EQ(store.traverse_edges(from, depth, d, filter), ref.hits);

      const bool reachable = from == to || ref.parent.contains(to);
      EXPECT_EQ(store.has_path(from, to, depth, d, filter), reachable);
      EXPECT_EQ(store.shortest_path(from, to, depth, d, filter), bfs_path(ref, from, to));

      const Subgraph g = store.subgraph(from, depth, d, filter);
      // The start comes first, followed by the reached nodes in discovery order.
      Ids expected_nodes{from};
      expected_nodes.insert(expected_nodes.end(), reached.begin(), reached.end());
      EXPECT_EQ(g.node_ids, expected_nodes);
      const std::set<std::string> members(expected_nodes.begin(), expected_nodes.end());
      // Edges are compared as sets, leaving the order within a subgraph unchecked.
      std::set<std::tuple<std::string, std::string, std::string, float>> expected_edges, got;
      for (const auto& [src, recs] : model.out) {
        for (const auto& r : recs) {
          if (members.contains(src) && members.contains(r.peer) && (!t || r.type == *t)) {
            expected_edges.insert({src, r.peer, r.type, r.weight});
          }
        }
      }
      for (const Edge& e : g.edges) got.insert({e.from_id, e.to_id, e.edge_type, e.weight});
      // The set merges duplicates, so a smaller set than list reveals a repeated edge.
      EXPECT_EQ(got.size(), g.edges.size()) << "an edge listed twice";
      EXPECT_EQ(got, expected_edges);
    }
  }
}

// Ids and edge types that leave the store (remove_all_for, gc_orphaned,
// removal of a type's last edge) and come back, under other names in
// between, with metadata set, replaced and cleared: lists, id and type lists,
// metadata and queries must keep matching the model.
TEST(GraphQueriesTest, IdsAndTypesComingAndGoingMatchTheModel) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto node = [&] { return node_name(rng() % 7); };
    const auto type = [&] { return std::string(1, static_cast<char>('a' + rng() % 4)); };
    EdgeStore store;
    Model model;
    std::map<std::tuple<std::string, std::string, std::string>, std::string> metadata;
    for (int op = 0; op < 400; ++op) {
      const unsigned kind = rng() % 10;
      if (kind < 6) {
        Edge e{node(), node(), type(), static_cast<float>(rng() % 5), std::nullopt};
        const auto key = std::make_tuple(e.from_id, e.to_id, e.edge_type);
        // Adding an existing edge without metadata clears what it had, so the old entry goes
        // first. Entries of removed edges may linger: lookups start from edges present in the
        // store, and a returning edge passes through here again.
        metadata.erase(key);
        if (rng() % 2) {
          e.metadata = types::JsonValue(static_cast<std::int64_t>(op));
          metadata[key] = e.metadata->dump();
        }
        store.add_edge(e);
        model.add(e);
      } else if (kind < 8) {
        const std::string from = node(), to = node(), t = type();
        EXPECT_EQ(store.remove_edge(from, to, t), model.remove(from, to, t));
      } else if (kind < 9) {
        const std::string victim = node();
        store.remove_all_for(victim);
        model.remove_all(victim);
      } else {
        IdSet live;
        for (int i = 0; i < 5; ++i) live.insert(node());
        store.gc_orphaned(live);
        // Iterates over a copy because model.remove reorders and shrinks the lists being walked.
        for (const auto& [src, recs] : std::map(model.out)) {
          for (const Model::Rec& r : recs) {
            if (!live.contains(src) || !live.contains(r.peer)) model.remove(src, r.peer, r.type);
          }
        }
        // The removals run in an unspecified order of sources, which decides
        // the order the remaining records end up in: the model takes the
        // store's order once the contents agree.
        for (const auto& [map, lists] :
             {std::pair{&store.outgoing(), &model.out}, {&store.incoming(), &model.in}}) {
          for (auto& [id, recs] : *lists) {
            std::vector<Model::Rec> got;
            for (const EdgeRecord& r : map->at(id)) got.push_back({r.peer_id, r.edge_type, r.weight});
            // Contents are checked before the order is adopted, so a lost or extra record fails
            // here instead of being copied into the model.
            ASSERT_TRUE(std::is_permutation(got.begin(), got.end(), recs.begin(), recs.end())) << id;
            recs = got;
          }
        }
      }
      // The full comparison runs after every twentieth operation, at op 19, 39 and so on up to
      // 399.
      if (op % 20 != 19) continue;
      expect_lists_match(store, model);
      // Sorted sets give the order expected of both lists. An id whose lists are empty still
      // counts as a node, but a type counts only while some edge has it.
      std::set<std::string> ids, types;
      for (const auto& [id, recs] : model.out) {
        ids.insert(id);
        for (const Model::Rec& r : recs) types.insert(r.type);
      }
      for (const auto& [id, recs] : model.in) ids.insert(id);
      EXPECT_EQ(store.node_ids(), Ids(ids.begin(), ids.end()));
      EXPECT_EQ(store.edge_types(), Ids(types.begin(), types.end()));
      // Both ends of an edge carry its metadata.
      std::vector<Edge> both_ends(store.all_edges().begin(), store.all_edges().end());
      for (const std::string& id : ids) {
        for (Edge& e : store.get_incoming(id, ALL)) both_ends.push_back(std::move(e));
      }
      // One copy per edge comes from all_edges and one from its target's incoming list.
      EXPECT_EQ(both_ends.size(), 2 * model.count());
      for (const Edge& e : both_ends) {
        auto it = metadata.find(std::make_tuple(e.from_id, e.to_id, e.edge_type));
        EXPECT_EQ(e.metadata ? std::optional(e.metadata->dump()) : std::nullopt,
                  it == metadata.end() ? std::nullopt : std::optional(it->second));
      }
      const EdgeStore loaded = EdgeStore::from_bytes(store.to_bytes());
      for (const auto& [id, list] : store.outgoing()) {
        // Emptied lists are skipped, so a reloaded store is not required to have them; lists with
        // records must come back in the same order.
        if (list.empty()) continue;
        EXPECT_EQ(loaded.outgoing().at(id), list) << id;
      }
      for (int q = 0; q < 10; ++q) {
        const std::string from = node(), to = node();
        const std::optional<std::string> t =
            rng() % 3 == 0 ? std::optional<std::string>(type()) : std::nullopt;
        const EdgeTypeFilter filter = t ? EdgeTypeFilter(*t) : std::nullopt;
        const Reference ref = reference_bfs(model, from, 3, EdgeDirection::Both, t);
        Ids reached;
        for (const auto& h : ref.hits) reached.push_back(h.id);
        EXPECT_EQ(store.traverse(from, 3, EdgeDirection::Both, filter), reached);
        EXPECT_EQ(store.shortest_path(from, to, 3, EdgeDirection::Both, filter),
                  bfs_path(ref, from, to));
      }
    }
  }
}

// Queries may run at once under the owner's shared lock: each must get the
// answer it gets alone.
TEST(GraphQueriesTest, ConcurrentQueriesAnswerAsAlone) {
  std::mt19937 rng(17);
  EdgeStore store;
  for (int i = 0; i < 3000; ++i) {
    store.add_edge(edge(node_name(rng() % 500), node_name(rng() % 500), rng() % 2 ? "a" : "b"));
  }
  // Holds a query with the answers computed before any thread starts, which the threads then only
  // read.
  struct Query {
    std::string from, to;
    std::vector<std::string> reached;
    std::optional<Ids> path;
  };
  std::vector<Query> queries(200);
  for (Query& q : queries) {
    q.from = node_name(rng() % 500);
    q.to = node_name(rng() % 500);
    q.reached = store.traverse(q.from, 3, EdgeDirection::Both, ALL);
    q.path = store.shortest_path(q.from, q.to, 20, EdgeDirection::Outgoing, "a");
  }
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes t while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Steps of two make threads overlap: thread 0 takes 0, 2, 4 and thread 2 takes 2, 4, 6, so
        // the same queries are likely to run at the same time.
        for (std::size_t i = t; i < queries.size(); i += 2) {
          const Query& q = queries[i];
          if (store.traverse(q.from, 3, EdgeDirection::Both, ALL) != q.reached) ++mismatches;
          if (store.shortest_path(q.from, q.to, 20, EdgeDirection::Outgoing, "a") != q.path) {
            ++mismatches;
          }
        }
      }
    });
  }
  // Joining comes before the counter is read and before the locals the threads refer to go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Long paths through sparse graphs with many equally short routes (a grid
// of cells with random extra links): shortest_path must return exactly the
// path a plain breadth-first search from the start finds, in every
// direction, with and without a type filter and with depth limits around
// the path's length.
TEST(GraphQueriesTest, ShortestPathsOnSparseGraphsMatchBreadthFirstSearch) {
  const EdgeDirection directions[] = {EdgeDirection::Outgoing, EdgeDirection::Incoming,
                                      EdgeDirection::Both};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr unsigned SIDE = 9;
    EdgeStore store;
    Model model;
    const auto add = [&](unsigned from, unsigned to) {
      Edge e{node_name(from), node_name(to), rng() % 4 == 0 ? "b" : "a", 1.0f, std::nullopt};
      store.add_edge(e);
      model.add(e);
    };
    for (unsigned cell = 0; cell < SIDE * SIDE; ++cell) {
      // Cell numbers run row by row, so the last column must not link right: cell 8 gives 8 + 1 =
      // 9, not below 9. The next line stops the bottom row likewise, as 72 + 9 = 81 is outside the
      // grid.
      if (cell % SIDE + 1 < SIDE && rng() % 5 != 0) add(cell, cell + 1);
      if (cell + SIDE < SIDE * SIDE && rng() % 5 != 0) add(cell, cell + SIDE);
      if (rng() % 6 == 0) add(cell, static_cast<unsigned>(rng() % (SIDE * SIDE)));
    }
    for (int q = 0; q < 150; ++q) {
      const std::string from = node_name(rng() % (SIDE * SIDE));
      const std::string to = node_name(rng() % (SIDE * SIDE));
      const EdgeDirection d = directions[rng() % 3];
      const std::optional<std::string> t =
          rng() % 4 == 0 ? std::optional<std::string>("a") : std::nullopt;
      const EdgeTypeFilter filter = t ? EdgeTypeFilter(*t) : std::nullopt;
      // A shortest path over 81 nodes has at most 80 edges, so this limit never cuts the search.
      const Reference full = reference_bfs(model, from, 1000, d, t);
      const std::optional<Ids> path = bfs_path(full, from, to);
      // Counted in edges, one fewer than the nodes; also 0 when there is no path, which the check
      // on path below tells apart.
      const std::size_t length = path ? path->size() - 1 : 0;
      // For a path of 4 edges the limits are 30, 4 and 3: found, just found, and not found. With
      // length 0 the last two are both 0, and a node must still reach itself.
      for (std::uint64_t depth : {std::uint64_t{30}, std::uint64_t{length},
                                  std::uint64_t{length > 0 ? length - 1 : 0}}) {
        // A search limited to `depth` expands the same nodes in the same
        // order up to that depth, so it finds the full search's path if the
        // path is no longer, and nothing otherwise.
        const std::optional<Ids> within = path && length <= depth ? path : std::nullopt;
        EXPECT_EQ(store.shortest_path(from, to, depth, d, filter), within)
            << from << " -> " << to << " depth " << depth;
      }
    }
  }
}

TEST(GraphQueriesTest, RemoveAllForAndGcMatchTheModel) {
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto node = [&] { return node_name(rng() % 8); };
    EdgeStore store;
    std::set<std::tuple<std::string, std::string, std::string>> edges;
    for (int i = 0; i < 40; ++i) {
      Edge e{node(), node(), rng() % 2 ? "a" : "b", 1.0f, std::nullopt};
      // A repeated edge collapses in the set just as it overwrites in the store, so the sizes stay
      // comparable.
      edges.insert({e.from_id, e.to_id, e.edge_type});
      store.add_edge(e);
    }
    const std::string victim = node();
    std::size_t involving = 0;
    // The test is a single yes or no per edge, so a self-loop on the victim counts once.
    for (const auto& [f, to, ty] : edges) involving += (f == victim || to == victim);
    EXPECT_EQ(store.edges_involving(victim).size(), involving);
    store.remove_all_for(victim);
    std::erase_if(edges, [&](const auto& e) {
      return std::get<0>(e) == victim || std::get<1>(e) == victim;
    });
    EXPECT_EQ(store.edge_count(), edges.size());

    IdSet live{"n1", "n2", "n3", "n4"};
    store.gc_orphaned(live);
    // An edge survives only if both of its ends are live.
    std::erase_if(edges, [&](const auto& e) {
      return !live.contains(std::get<0>(e)) || !live.contains(std::get<1>(e));
    });
    EXPECT_EQ(store.edge_count(), edges.size());
    std::set<std::tuple<std::string, std::string, std::string>> got;
    for (const Edge& e : store.all_edges()) got.insert({e.from_id, e.to_id, e.edge_type});
    EXPECT_EQ(got, edges);
    // Totals the incoming side on its own, so a removal that updated just one end of an edge would
    // show up here.
    std::size_t incoming = 0;
    for (const auto& [id, recs] : store.incoming()) incoming += recs.size();
    EXPECT_EQ(incoming, edges.size());
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::edge_store::graph_queries_test
