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
    const auto [node, depth] = queue[head];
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

std::optional<std::vector<std::string>> EdgeStore::shortest_path(
    std::string_view from_id, std::string_view to_id, std::uint64_t max_depth,
    EdgeDirection direction, EdgeTypeFilter edge_type) const {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  // The start has no parent. An explicit optional, not a sentinel id, marks
  // it: every string, the empty one included, is a valid id.
  std::unordered_map<std::string_view, std::optional<std::string_view>> parent{
      {from_id, std::nullopt}};
  bool found = false;
  breadth_first(from_id, max_depth, direction, edge_type,
                [&](std::string_view node, const EdgeRecord& r, bool, std::uint64_t) {
                  parent.emplace(r.peer_id, node);
                  found = r.peer_id == to_id;
                  return found;
                });
  if (!found) return std::nullopt;
  std::vector<std::string> path{std::string(to_id)};
  for (std::optional<std::string_view> step = parent.at(to_id); step; step = parent.at(*step)) {
    path.emplace_back(*step);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace ruvonex::vector::store::edge_store
