#include "src/vector/store/edge_store/edge_store.h"

#include <algorithm>

namespace ruvonex::vector::store::edge_store {

namespace {

bool type_passes(const EdgeRecord& r, EdgeTypeFilter edge_type) {
  return !edge_type || r.edge_type == *edge_type;
}

const std::vector<EdgeRecord>* list_of(const AdjacencyMap& map, std::string_view id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

std::vector<EdgeRecord>::iterator find_record(std::vector<EdgeRecord>& list,
                                              std::string_view peer_id,
                                              std::string_view edge_type) {
  return std::find_if(list.begin(), list.end(), [&](const EdgeRecord& r) {
    return r.peer_id == peer_id && r.edge_type == edge_type;
  });
}

// Removes one record without shifting the list: the last record fills the hole.
void swap_remove(std::vector<EdgeRecord>& list, std::vector<EdgeRecord>::iterator pos) {
  if (pos != list.end() - 1) *pos = std::move(list.back());
  list.pop_back();
}

Edge outgoing_edge(std::string_view id, const EdgeRecord& r) {
  return Edge{std::string(id), r.peer_id, r.edge_type, r.weight, r.metadata};
}

Edge incoming_edge(std::string_view id, const EdgeRecord& r) {
  return Edge{r.peer_id, std::string(id), r.edge_type, r.weight, r.metadata};
}

// Appends, in list order, the edges of id's list in map that pass the type
// filter, each built by make(id, record); self-loops only when asked for.
void append_edges(const AdjacencyMap& map, std::string_view id, EdgeTypeFilter edge_type,
                  Edge (*make)(std::string_view, const EdgeRecord&), bool self_loops,
                  std::vector<Edge>& edges) {
  const auto* list = list_of(map, id);
  if (list == nullptr) return;
  for (const EdgeRecord& r : *list) {
    if (type_passes(r, edge_type) && (self_loops || r.peer_id != id)) edges.push_back(make(id, r));
  }
}

std::vector<std::string> sorted_unique(std::vector<std::string_view> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

void EdgeStore::add_edge(Edge edge) {
  std::vector<EdgeRecord>& out = outgoing_[edge.from_id];
  std::vector<EdgeRecord>& in = incoming_[edge.to_id];
  auto existing = find_record(out, edge.to_id, edge.edge_type);
  if (existing != out.end()) {
    existing->weight = edge.weight;
    existing->metadata = edge.metadata;
    auto mirror = find_record(in, edge.from_id, edge.edge_type);
    if (mirror != in.end()) {
      mirror->weight = edge.weight;
      mirror->metadata = std::move(edge.metadata);
      return;
    }
    // Unreachable while the invariants hold; restoring the mirror keeps
    // both directions answering alike.
    in.push_back(EdgeRecord{std::move(edge.from_id), std::move(edge.edge_type), edge.weight,
                            std::move(edge.metadata)});
    return;
  }
  out.push_back(EdgeRecord{edge.to_id, edge.edge_type, edge.weight, edge.metadata});
  in.push_back(EdgeRecord{std::move(edge.from_id), std::move(edge.edge_type), edge.weight,
                          std::move(edge.metadata)});
  ++edge_count_;
}

bool EdgeStore::remove_edge(std::string_view from_id, std::string_view to_id,
                            std::string_view edge_type) {
  auto out = outgoing_.find(from_id);
  if (out == outgoing_.end()) return false;
  auto pos = find_record(out->second, to_id, edge_type);
  if (pos == out->second.end()) return false;
  swap_remove(out->second, pos);
  if (auto in = incoming_.find(to_id); in != incoming_.end()) {
    auto mirror = find_record(in->second, from_id, edge_type);
    if (mirror != in->second.end()) swap_remove(in->second, mirror);
  }
  if (edge_count_ > 0) --edge_count_;
  return true;
}

void EdgeStore::remove_all_for(std::string_view id) {
  // Each pass deletes the mirrors of the id's records from the peers' lists.
  // A self-loop leaves the id's incoming list in the first pass, so it is
  // counted once.
  const auto purge = [&](AdjacencyMap& own, AdjacencyMap& mirrors) {
    auto it = own.find(id);
    if (it == own.end()) return;
    auto node = own.extract(it);
    for (const EdgeRecord& r : node.mapped()) {
      if (auto peer = mirrors.find(r.peer_id); peer != mirrors.end()) {
        std::erase_if(peer->second, [&](const EdgeRecord& m) {
          return m.peer_id == id && m.edge_type == r.edge_type;
        });
      }
      if (edge_count_ > 0) --edge_count_;
    }
  };
  purge(outgoing_, incoming_);
  purge(incoming_, outgoing_);
}

void EdgeStore::gc_orphaned(const IdSet& live_ids) {
  std::vector<EdgeTriple> dead;
  for (const auto& [source, list] : outgoing_) {
    const bool source_live = live_ids.contains(std::string_view(source));
    for (const EdgeRecord& r : list) {
      if (!source_live || !live_ids.contains(std::string_view(r.peer_id))) {
        dead.push_back(EdgeTriple{source, r.peer_id, r.edge_type});
      }
    }
  }
  for (const EdgeTriple& t : dead) remove_edge(t.from_id, t.to_id, t.edge_type);
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type) const {
  if (const auto* out = list_of(outgoing_, from_id)) {
    for (const EdgeRecord& r : *out) {
      if (r.peer_id == to_id && r.edge_type == edge_type) return outgoing_edge(from_id, r);
    }
  }
  return std::nullopt;
}

std::vector<Edge> EdgeStore::get_outgoing(std::string_view id, EdgeTypeFilter edge_type) const {
  std::vector<Edge> edges;
  append_edges(outgoing_, id, edge_type, outgoing_edge, true, edges);
  return edges;
}

std::vector<Edge> EdgeStore::get_incoming(std::string_view id, EdgeTypeFilter edge_type) const {
  std::vector<Edge> edges;
  append_edges(incoming_, id, edge_type, incoming_edge, true, edges);
  return edges;
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       EdgeTypeFilter edge_type) const {
  std::vector<Edge> edges;
  if (direction != EdgeDirection::Incoming) {
    append_edges(outgoing_, id, edge_type, outgoing_edge, true, edges);
  }
  if (direction != EdgeDirection::Outgoing) {
    // Under Both a self-loop has already been listed from the outgoing side.
    append_edges(incoming_, id, edge_type, incoming_edge, direction == EdgeDirection::Incoming,
                 edges);
  }
  return edges;
}

std::vector<EdgeTriple> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeTriple> triples;
  if (const auto* out = list_of(outgoing_, id)) {
    for (const EdgeRecord& r : *out) {
      triples.push_back(EdgeTriple{std::string(id), r.peer_id, r.edge_type});
    }
  }
  if (const auto* in = list_of(incoming_, id)) {
    for (const EdgeRecord& r : *in) {
      if (r.peer_id != id) triples.push_back(EdgeTriple{r.peer_id, std::string(id), r.edge_type});
    }
  }
  return triples;
}

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              EdgeTypeFilter edge_type) const {
  std::vector<std::string> peers;
  const auto collect = [&](const AdjacencyMap& map) {
    if (const auto* list = list_of(map, id)) {
      for (const EdgeRecord& r : *list) {
        if (type_passes(r, edge_type)) peers.push_back(r.peer_id);
      }
    }
  };
  if (direction != EdgeDirection::Incoming) collect(outgoing_);
  if (direction != EdgeDirection::Outgoing) collect(incoming_);
  return peers;
}

std::size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                                   EdgeTypeFilter edge_type) const {
  // self_loops_too: whether incoming self-loops count (they are already
  // counted on the outgoing side under Both).
  const auto count = [&](const AdjacencyMap& map, bool self_loops_too) -> std::size_t {
    const auto* list = list_of(map, id);
    if (list == nullptr) return 0;
    return static_cast<std::size_t>(std::count_if(list->begin(), list->end(), [&](const EdgeRecord& r) {
      return type_passes(r, edge_type) && (self_loops_too || r.peer_id != id);
    }));
  };
  switch (direction) {
    case EdgeDirection::Outgoing:
      return count(outgoing_, true);
    case EdgeDirection::Incoming:
      return count(incoming_, true);
    case EdgeDirection::Both:
      break;
  }
  return count(outgoing_, true) + count(incoming_, false);
}

std::vector<std::string> EdgeStore::edge_types() const {
  std::vector<std::string_view> types;
  for (const auto& [source, list] : outgoing_) {
    for (const EdgeRecord& r : list) types.push_back(r.edge_type);
  }
  return sorted_unique(std::move(types));
}

std::vector<std::string> EdgeStore::node_ids() const {
  std::vector<std::string_view> ids;
  ids.reserve(outgoing_.size() + incoming_.size());
  for (const auto& [id, list] : outgoing_) ids.push_back(id);
  for (const auto& [id, list] : incoming_) ids.push_back(id);
  return sorted_unique(std::move(ids));
}

EdgeStore::EdgeRange EdgeStore::all_edges() const { return EdgeRange(outgoing_); }

EdgeStore::EdgeIterator::EdgeIterator(AdjacencyMap::const_iterator node,
                                      AdjacencyMap::const_iterator end)
    : node_(node), end_(end) {
  skip_exhausted();
}

void EdgeStore::EdgeIterator::skip_exhausted() {
  while (node_ != end_ && position_ >= node_->second.size()) {
    ++node_;
    position_ = 0;
  }
}

Edge EdgeStore::EdgeIterator::operator*() const {
  return outgoing_edge(node_->first, node_->second[position_]);
}

EdgeStore::EdgeIterator& EdgeStore::EdgeIterator::operator++() {
  ++position_;
  skip_exhausted();
  return *this;
}

}  // namespace ruvonex::vector::store::edge_store
