// Breadth-first queries over the edge store. Ids are handled as string_views
// into the store's own records (and the caller's arguments), which stay put
// for the whole of a const query; strings are built only for results.
#include <algorithm>

#include "src/vector/store/edge_store/edge_store.h"

namespace ruvonex::vector::store::edge_store {

namespace {

struct TripleView {
  std::string_view from_id;
  std::string_view to_id;
  std::string_view edge_type;

  bool operator==(const TripleView&) const = default;
};

struct TripleViewHash {
  std::size_t operator()(const TripleView& t) const noexcept {
    const std::hash<std::string_view> h;
    std::size_t seed = h(t.from_id);
    seed ^= h(t.to_id) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(t.edge_type) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

}  // namespace

// Calls on_discover(node, record, is_outgoing, depth) for each id seen for
// the first time, where node is the id being expanded, record the adjacency
// entry that leads to the new id (record.peer_id), is_outgoing whether that
// entry is in node's outgoing list, and depth the new id's depth. Successors
// follow the neighbors() order. Stops early when on_discover returns true.
template <class OnDiscover>
void EdgeStore::breadth_first(std::string_view start, std::uint64_t max_depth,
                              EdgeDirection direction, EdgeTypeFilter edge_type,
                              OnDiscover&& on_discover) const {
  if (max_depth == 0) return;
  std::unordered_set<std::string_view> seen{start};
  std::vector<std::pair<std::string_view, std::uint64_t>> queue{{start, 0}};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Plain variables, not a structured binding: the lambda below captures them.
    const std::string_view node = queue[head].first;
    const std::uint64_t depth = queue[head].second;
    if (depth >= max_depth) continue;
    const auto expand = [&](const AdjacencyMap& map, bool is_outgoing) {
      auto it = map.find(node);
      if (it == map.end()) return false;
      for (const EdgeRecord& r : it->second) {
        if (edge_type && r.edge_type != *edge_type) continue;
        if (!seen.insert(r.peer_id).second) continue;
        if (on_discover(node, r, is_outgoing, depth + 1)) return true;
        queue.emplace_back(r.peer_id, depth + 1);
      }
      return false;
    };
    if (direction != EdgeDirection::Incoming && expand(outgoing_, true)) return;
    if (direction != EdgeDirection::Outgoing && expand(incoming_, false)) return;
  }
}

std::vector<std::string> EdgeStore::traverse(std::string_view start, std::uint64_t max_depth,
                                             EdgeDirection direction,
                                             EdgeTypeFilter edge_type) const {
  std::vector<std::string> reached;
  breadth_first(start, max_depth, direction, edge_type,
                [&](std::string_view, const EdgeRecord& r, bool, std::uint64_t) {
                  reached.push_back(r.peer_id);
                  return false;
                });
  return reached;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start,
                                                    std::uint64_t max_depth,
                                                    EdgeDirection direction,
                                                    EdgeTypeFilter edge_type) const {
  std::vector<TraversalHit> hits;
  breadth_first(start, max_depth, direction, edge_type,
                [&](std::string_view node, const EdgeRecord& r, bool is_outgoing,
                    std::uint64_t depth) {
                  std::string here(node);
                  Edge edge = is_outgoing
                                  ? Edge{std::move(here), r.peer_id, r.edge_type, r.weight, r.metadata}
                                  : Edge{r.peer_id, std::move(here), r.edge_type, r.weight, r.metadata};
                  hits.push_back(TraversalHit{r.peer_id, depth, std::move(edge)});
                  return false;
                });
  return hits;
}

Subgraph EdgeStore::subgraph(std::string_view start, std::uint64_t max_depth,
                             EdgeDirection direction, EdgeTypeFilter edge_type) const {
  Subgraph result;
  result.node_ids.emplace_back(start);
  for (std::string& id : traverse(start, max_depth, direction, edge_type)) {
    result.node_ids.push_back(std::move(id));
  }
  const std::unordered_set<std::string_view> members(result.node_ids.begin(),
                                                     result.node_ids.end());
  std::unordered_set<TripleView, TripleViewHash> taken;
  const auto take = [&](std::string_view from, std::string_view to, const EdgeRecord& r) {
    if (!members.contains(r.peer_id)) return;
    if (edge_type && r.edge_type != *edge_type) return;
    if (!taken.insert(TripleView{from, to, r.edge_type}).second) return;
    result.edges.push_back(Edge{std::string(from), std::string(to), r.edge_type, r.weight,
                                r.metadata});
  };
  for (const std::string& n : result.node_ids) {
    if (auto out = outgoing_.find(n); out != outgoing_.end()) {
      for (const EdgeRecord& r : out->second) take(n, r.peer_id, r);
    }
    if (direction == EdgeDirection::Outgoing) continue;
    if (auto in = incoming_.find(n); in != incoming_.end()) {
      for (const EdgeRecord& r : in->second) take(r.peer_id, n, r);
    }
  }
  return result;
}

bool EdgeStore::has_path(std::string_view from_id, std::string_view to_id,
                         std::uint64_t max_depth, EdgeDirection direction,
                         EdgeTypeFilter edge_type) const {
  if (from_id == to_id) return true;
  bool found = false;
  breadth_first(from_id, max_depth, direction, edge_type,
                [&](std::string_view, const EdgeRecord& r, bool, std::uint64_t) {
                  found = r.peer_id == to_id;
                  return found;
                });
  return found;
}

template <class Fn>
void EdgeStore::for_each_peer(std::string_view node, EdgeDirection direction,
                              EdgeTypeFilter edge_type, Fn&& fn) const {
  const auto each = [&](const AdjacencyMap& map) {
    auto it = map.find(node);
    if (it == map.end()) return;
    for (const EdgeRecord& r : it->second) {
      if (!edge_type || r.edge_type == *edge_type) fn(std::string_view(r.peer_id));
    }
  };
  if (direction != EdgeDirection::Incoming) each(outgoing_);
  if (direction != EdgeDirection::Outgoing) each(incoming_);
}

// Two breadth-first searches, one from each end (the one from to_id over
// the edges reversed), each time expanding a whole level of the smaller
// frontier, until they meet; on a large graph they see a small share of the
// nodes one search would. That gives the length L and, from to_id's side,
// every node's distance to to_id. The path itself is the one the search from
// from_id alone would find: its nodes up to the forward search's last depth
// a carry the same first-discovery parents, and beyond a a search from the
// depth-a nodes in their queue order, admitting only nodes that lie on some
// shortest path (distance to to_id = L − depth), discovers every kept node
// from the same parent: a node's first discoverer lies on a shortest path
// whenever the node does, and the kept nodes keep their relative order.
std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from_id, std::string_view to_id, std::uint64_t max_depth,
    EdgeDirection direction, EdgeTypeFilter edge_type) const {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  struct Reached {
    std::uint64_t depth;
    std::string_view parent;  // the first discoverer; unused at depth 0
  };
  const EdgeDirection reversed = direction == EdgeDirection::Outgoing   ? EdgeDirection::Incoming
                                 : direction == EdgeDirection::Incoming ? EdgeDirection::Outgoing
                                                                        : EdgeDirection::Both;
  std::unordered_map<std::string_view, Reached> forward{{from_id, Reached{0, {}}}};
  std::unordered_map<std::string_view, std::uint64_t> backward{{to_id, 0}};
  std::vector<std::string_view> forward_level{from_id};
  std::vector<std::string_view> backward_level{to_id};
  std::uint64_t a = 0;  // depth of forward_level
  std::uint64_t b = 0;  // depth of backward_level
  std::uint64_t length = 0;  // 0 until the searches meet
  std::vector<std::string_view> next;
  while (length == 0) {
    // A meeting found now would be a + b + 1 edges long.
    if (a + b >= max_depth || forward_level.empty() || backward_level.empty()) return std::nullopt;
    next.clear();
    if (forward_level.size() <= backward_level.size()) {
      for (std::string_view node : forward_level) {
        for_each_peer(node, direction, edge_type, [&](std::string_view peer) {
          if (!forward.try_emplace(peer, Reached{a + 1, node}).second) return;
          next.push_back(peer);
          if (auto met = backward.find(peer); met != backward.end()) {
            const std::uint64_t found = a + 1 + met->second;
            if (length == 0 || found < length) length = found;
          }
        });
      }
      forward_level.swap(next);
      ++a;
    } else {
      for (std::string_view node : backward_level) {
        for_each_peer(node, reversed, edge_type, [&](std::string_view peer) {
          if (!backward.try_emplace(peer, b + 1).second) return;
          next.push_back(peer);
          if (auto met = forward.find(peer); met != forward.end()) {
            const std::uint64_t found = b + 1 + met->second.depth;
            if (length == 0 || found < length) length = found;
          }
        });
      }
      backward_level.swap(next);
      ++b;
    }
  }
  // Both searches stopped after whole levels, so forward_level is the whole
  // of depth a in queue order, and every node deeper than a on a shortest
  // path is within b of to_id. Continue from its nodes on a shortest path.
  std::unordered_map<std::string_view, std::string_view> later_parent;
  std::vector<std::string_view> level;
  for (std::string_view node : forward_level) {
    auto it = backward.find(node);
    if (it != backward.end() && it->second == length - a) level.push_back(node);
  }
  for (std::uint64_t depth = a; depth < length; ++depth) {
    next.clear();
    for (std::string_view node : level) {
      for_each_peer(node, direction, edge_type, [&](std::string_view peer) {
        auto it = backward.find(peer);
        if (it == backward.end() || it->second != length - depth - 1) return;
        if (later_parent.try_emplace(peer, node).second) next.push_back(peer);
      });
    }
    level.swap(next);
  }
  std::vector<std::string> path;
  std::string_view node = to_id;
  for (;;) {
    path.emplace_back(node);
    if (auto it = later_parent.find(node); it != later_parent.end()) {
      node = it->second;
      continue;
    }
    const Reached& reached = forward.at(node);
    if (reached.depth == 0) break;
    node = reached.parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace ruvonex::vector::store::edge_store
