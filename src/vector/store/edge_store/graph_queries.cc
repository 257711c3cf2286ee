// Breadth-first queries over the edge store. They walk node numbers, mark
// them in a borrowed Scratch, and turn numbers into ids only for results.
#include <algorithm>

#include "src/vector/store/edge_store/edge_store.h"

namespace ruvonex::vector::store::edge_store {

// Calls on_discover(node, link, is_outgoing, depth) for each node seen for
// the first time, where node is the number being expanded, link the entry of
// its list that leads to the new node (link.peer), is_outgoing whether that
// list is its outgoing one, and depth the new node's depth. Successors follow
// the neighbors() order. Stops early when on_discover returns true. Leaves
// the start and every node discovered in scratch.seen, and them in
// discovery order in scratch.queue.
template <class OnDiscover>
void EdgeStore::breadth_first(Scratch& scratch, Number start, std::uint64_t max_depth,
                              EdgeDirection direction, TypeMatch type,
                              OnDiscover&& on_discover) const {
  NodeMarks<std::uint32_t>& seen = scratch.seen;
  std::vector<Number>& queue = scratch.queue;
  seen.reset(static_cast<std::uint32_t>(nodes_.size()));
  queue.clear();
  seen.insert(start, 0);
  queue.push_back(start);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Number node = queue[head];
    const std::uint32_t depth = seen.value(node);
    if (depth >= max_depth) continue;
    const auto expand = [&](const std::vector<Link>& list, bool is_outgoing) {
      for (const Link& l : list) {
        if (!type(l) || !seen.insert(l.peer, depth + 1)) continue;
        if (on_discover(node, l, is_outgoing, depth + 1)) return true;
        queue.push_back(l.peer);
      }
      return false;
    };
    if (direction != EdgeDirection::Incoming && expand(nodes_[node].outgoing, true)) return;
    if (direction != EdgeDirection::Outgoing && expand(nodes_[node].incoming, false)) return;
  }
}

std::vector<std::string> EdgeStore::traverse(std::string_view start, std::uint64_t max_depth,
                                             EdgeDirection direction,
                                             EdgeTypeFilter edge_type) const {
  std::vector<std::string> reached;
  const Number number = names_.find(start);
  if (number == NONE || max_depth == 0) return reached;
  ScratchPool::Lease scratch(scratch_);
  breadth_first(*scratch, number, max_depth, direction, match(edge_type),
                [&](Number, const Link& l, bool, std::uint32_t) {
                  reached.push_back(names_.name(l.peer));
                  return false;
                });
  return reached;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start,
                                                    std::uint64_t max_depth,
                                                    EdgeDirection direction,
                                                    EdgeTypeFilter edge_type) const {
  std::vector<TraversalHit> hits;
  const Number number = names_.find(start);
  if (number == NONE || max_depth == 0) return hits;
  ScratchPool::Lease scratch(scratch_);
  breadth_first(*scratch, number, max_depth, direction, match(edge_type),
                [&](Number node, const Link& l, bool is_outgoing, std::uint32_t depth) {
                  hits.push_back(TraversalHit{
                      names_.name(l.peer), depth,
                      is_outgoing ? make_edge(node, l.peer, l) : make_edge(l.peer, node, l)});
                  return false;
                });
  return hits;
}

Subgraph EdgeStore::subgraph(std::string_view start, std::uint64_t max_depth,
                             EdgeDirection direction, EdgeTypeFilter edge_type) const {
  Subgraph result;
  const Number number = names_.find(start);
  if (number == NONE) {
    result.node_ids.emplace_back(start);
    return result;
  }
  ScratchPool::Lease scratch(scratch_);
  const TypeMatch type = match(edge_type);
  if (max_depth > 0) {
    breadth_first(*scratch, number, max_depth, direction, type,
                  [](Number, const Link&, bool, std::uint32_t) { return false; });
  } else {
    scratch->seen.reset(static_cast<std::uint32_t>(nodes_.size()));
    scratch->seen.insert(number, 0);
    scratch->queue.assign(1, number);
  }
  // The members in discovery order, numbered by their position in it.
  const std::vector<Number>& members = scratch->queue;
  NodeMarks<std::uint32_t>& position = scratch->later;
  position.reset(static_cast<std::uint32_t>(nodes_.size()));
  for (std::uint32_t i = 0; i < members.size(); ++i) position.insert(members[i], i);
  result.node_ids.reserve(members.size());
  for (Number n : members) result.node_ids.push_back(names_.name(n));
  // An edge between members is taken where it is first met, walking the
  // members in order, each one's outgoing list before (except under
  // Outgoing) its incoming list: at its source unless its target comes
  // first, where the incoming list meets it.
  for (std::uint32_t i = 0; i < members.size(); ++i) {
    const Number n = members[i];
    for (const Link& l : nodes_[n].outgoing) {
      if (!type(l) || !position.contains(l.peer)) continue;
      if (direction != EdgeDirection::Outgoing && position.value(l.peer) < i) continue;
      result.edges.push_back(make_edge(n, l.peer, l));
    }
    if (direction == EdgeDirection::Outgoing) continue;
    for (const Link& l : nodes_[n].incoming) {
      if (!type(l) || !position.contains(l.peer) || position.value(l.peer) <= i) continue;
      result.edges.push_back(make_edge(l.peer, n, l));
    }
  }
  return result;
}

bool EdgeStore::has_path(std::string_view from_id, std::string_view to_id,
                         std::uint64_t max_depth, EdgeDirection direction,
                         EdgeTypeFilter edge_type) const {
  if (from_id == to_id) return true;
  const Number from = names_.find(from_id);
  const Number to = names_.find(to_id);
  if (from == NONE || to == NONE || max_depth == 0) return false;
  bool found = false;
  ScratchPool::Lease scratch(scratch_);
  breadth_first(*scratch, from, max_depth, direction, match(edge_type),
                [&](Number, const Link& l, bool, std::uint32_t) {
                  found = l.peer == to;
                  return found;
                });
  return found;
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
  const Number from = names_.find(from_id);
  const Number to = names_.find(to_id);
  if (from == NONE || to == NONE) return std::nullopt;
  const TypeMatch type = match(edge_type);
  const EdgeDirection reversed = direction == EdgeDirection::Outgoing   ? EdgeDirection::Incoming
                                 : direction == EdgeDirection::Incoming ? EdgeDirection::Outgoing
                                                                        : EdgeDirection::Both;
  ScratchPool::Lease scratch(scratch_);
  const auto nodes = static_cast<std::uint32_t>(nodes_.size());
  NodeMarks<Reached>& forward = scratch->forward;
  NodeMarks<std::uint32_t>& backward = scratch->seen;  // node → distance to to_id
  forward.reset(nodes);
  backward.reset(nodes);
  forward.insert(from, Reached{0, NONE});
  backward.insert(to, 0);
  std::vector<Number>& forward_level = scratch->queue;
  std::vector<Number>& backward_level = scratch->level;
  std::vector<Number>& next = scratch->next;
  forward_level.assign(1, from);
  backward_level.assign(1, to);
  std::uint32_t a = 0;       // depth of forward_level
  std::uint32_t b = 0;       // depth of backward_level
  std::uint32_t length = 0;  // 0 until the searches meet
  while (length == 0) {
    // A meeting found now would be a + b + 1 edges long.
    if (std::uint64_t{a} + b >= max_depth || forward_level.empty() || backward_level.empty()) {
      return std::nullopt;
    }
    next.clear();
    if (forward_level.size() <= backward_level.size()) {
      for (Number node : forward_level) {
        for_each_peer(node, direction, type, [&](Number peer) {
          if (!forward.insert(peer, Reached{a + 1, node})) return;
          next.push_back(peer);
          if (backward.contains(peer)) {
            const std::uint32_t found = a + 1 + backward.value(peer);
            if (length == 0 || found < length) length = found;
          }
        });
      }
      forward_level.swap(next);
      ++a;
    } else {
      for (Number node : backward_level) {
        for_each_peer(node, reversed, type, [&](Number peer) {
          if (!backward.insert(peer, b + 1)) return;
          next.push_back(peer);
          if (forward.contains(peer)) {
            const std::uint32_t found = b + 1 + forward.value(peer).depth;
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
  NodeMarks<std::uint32_t>& later_parent = scratch->later;
  later_parent.reset(nodes);
  std::vector<Number>& level = backward_level;  // no longer needed as a frontier
  level.clear();
  for (Number node : forward_level) {
    if (backward.contains(node) && backward.value(node) == length - a) level.push_back(node);
  }
  for (std::uint32_t depth = a; depth < length; ++depth) {
    next.clear();
    for (Number node : level) {
      for_each_peer(node, direction, type, [&](Number peer) {
        if (!backward.contains(peer) || backward.value(peer) != length - depth - 1) return;
        if (later_parent.insert(peer, node)) next.push_back(peer);
      });
    }
    level.swap(next);
  }
  std::vector<std::string> path;
  Number node = to;
  for (;;) {
    path.push_back(names_.name(node));
    if (later_parent.contains(node)) {
      node = later_parent.value(node);
      continue;
    }
    const Reached& reached = forward.value(node);
    if (reached.depth == 0) break;
    node = reached.parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace ruvonex::vector::store::edge_store
