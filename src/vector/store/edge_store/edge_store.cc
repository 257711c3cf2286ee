/*
 * Stores each edge as two numbered links, one in the source's outgoing list and one in the
 * target's incoming list, which share one place in metadata_. Ids and types are turned into
 * numbers on entry, lists are searched by number, and make_edge turns the numbers back into
 * strings for results. Every removal takes out both links and then calls drop_edge once, which
 * keeps the counts, type uses and metadata places in step. Updates also advance version_, by which
 * view() knows that its cached maps are out of date.
 */
#include "src/vector/store/edge_store/edge_store.h"

#include <algorithm>

namespace ruvonex::vector::store::edge_store {

namespace {

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace

// Looks the type string up once per query, so that each link is then tested by comparing numbers.
EdgeStore::TypeMatch EdgeStore::match(EdgeTypeFilter edge_type) const {
  if (!edge_type) return TypeMatch{true, NONE};
  return TypeMatch{false, types_.find(*edge_type)};
}

std::optional<types::JsonValue> EdgeStore::metadata_of(const Link& link) const {
  if (link.metadata == NONE) return std::nullopt;
  return metadata_[link.metadata];
}

// A link knows only its peer, so the caller supplies both ends in stored order; for an incoming
// link the peer goes in as from.
Edge EdgeStore::make_edge(Number from, Number to, const Link& link) const {
  return Edge{names_.name(from), names_.name(to), types_.name(link.type), link.weight,
              metadata_of(link)};
}

std::vector<EdgeStore::Link>::iterator EdgeStore::find_link(std::vector<Link>& list, Number peer,
                                                            Number type) {
  return std::find_if(list.begin(), list.end(),
                      [&](const Link& l) { return l.peer == peer && l.type == type; });
}

// Reuses the most recently freed place before growing metadata_. Places must not move, because
// links hold them as indexes.
EdgeStore::Number EdgeStore::keep_metadata(std::optional<types::JsonValue> metadata) {
  if (!metadata) return NONE;
  if (free_metadata_.empty()) {
    metadata_.push_back(std::move(*metadata));
    return static_cast<Number>(metadata_.size() - 1);
  }
  const Number place = free_metadata_.back();
  free_metadata_.pop_back();
  metadata_[place] = std::move(*metadata);
  return place;
}

void EdgeStore::release_metadata(Number place) {
  if (place == NONE) return;
  // Overwriting drops the old value now instead of when the place is reused. The links that held
  // this place must be removed or redirected by the caller.
  metadata_[place] = types::JsonValue();
  free_metadata_.push_back(place);
}

void EdgeStore::add_edge(Edge edge) {
  ++version_;
  const Number from = names_.intern(edge.from_id);
  // A new number equals the current size, so nodes_ grows by one for it. The source's node must be
  // added before to_id is interned: for a to b in an empty store, from is 0 and to is 1, and the
  // second check works only once the size is 1. A self-loop gets the same number twice and adds
  // one node.
  if (from == nodes_.size()) nodes_.emplace_back();
  const Number to = names_.intern(edge.to_id);
  if (to == nodes_.size()) nodes_.emplace_back();
  nodes_[from].has_outgoing = true;
  nodes_[to].has_incoming = true;

  const Number known_type = types_.find(edge.edge_type);
  if (known_type != NONE) {
    auto existing = find_link(nodes_[from].outgoing, to, known_type);
    if (existing != nodes_[from].outgoing.end()) {
      // The two links share one metadata place, so the mirror follows. The
      // new value is placed first so that a failure leaves the edge as it was.
      const Number place = keep_metadata(std::move(edge.metadata));
      // With one edge whose metadata is in place 0, an update puts the new value in place 1 and
      // then frees 0 for the next caller. Absent metadata gives NONE, which clears the old value.
      release_metadata(existing->metadata);
      existing->weight = edge.weight;
      existing->metadata = place;
      auto mirror = find_link(nodes_[to].incoming, from, known_type);
      mirror->weight = edge.weight;
      mirror->metadata = place;
      return;
    }
  }
  const Number type = types_.intern(edge.edge_type);
  // type_uses_ grows in step with types_. If a released number is handed out again, its count is
  // the zero that drop_edge left.
  if (type == type_uses_.size()) type_uses_.push_back(0);
  const Number place = keep_metadata(std::move(edge.metadata));
  nodes_[from].outgoing.push_back(Link{to, type, edge.weight, place});
  nodes_[to].incoming.push_back(Link{from, type, edge.weight, place});
  ++type_uses_[type];
  ++edge_count_;
}

void EdgeStore::drop_edge(const Link& link) {
  release_metadata(link.metadata);
  if (--type_uses_[link.type] == 0) types_.release(link.type);
  if (edge_count_ > 0) --edge_count_;
}

// Does not advance version_; callers do. Order is not kept: removing b from the list b, c, d
// leaves d, c.
bool EdgeStore::remove_numbered(Number from, Number to, Number type) {
  std::vector<Link>& out = nodes_[from].outgoing;
  auto pos = find_link(out, to, type);
  if (pos == out.end()) return false;
  // Copied because its slot is overwritten below, while drop_edge still needs the metadata place
  // and type.
  const Link removed = *pos;
  // The last link fills the hole; so in the mirror list below.
  *pos = out.back();
  out.pop_back();
  std::vector<Link>& in = nodes_[to].incoming;
  // Used without an end check, relying on the rule that every outgoing link has its mirror.
  auto mirror = find_link(in, from, type);
  *mirror = in.back();
  in.pop_back();
  drop_edge(removed);
  return true;
}

bool EdgeStore::remove_edge(std::string_view from_id, std::string_view to_id,
                            std::string_view edge_type) {
  const Number from = names_.find(from_id);
  const Number to = names_.find(to_id);
  const Number type = types_.find(edge_type);
  if (from == NONE || to == NONE || type == NONE) return false;
  if (!remove_numbered(from, to, type)) return false;
  // Advanced only after a real removal, so a miss leaves the cached views valid.
  ++version_;
  return true;
}

void EdgeStore::remove_all_for(std::string_view id) {
  const Number number = names_.find(id);
  if (number == NONE) return;
  ++version_;
  // Each pass deletes the mirrors of the id's links from the peers' lists,
  // keeping the order of the rest. A self-loop leaves the id's incoming list
  // in the first pass, so it is dropped once.
  const auto purge = [&](std::vector<Link> Node::*own, std::vector<Link> Node::*mirror,
                         bool Node::*listed) {
    std::vector<Link> links = std::move(nodes_[number].*own);
    nodes_[number].*own = {};
    nodes_[number].*listed = false;
    for (const Link& l : links) {
      std::erase_if(nodes_[l.peer].*mirror,
                    [&](const Link& m) { return m.peer == number && m.type == l.type; });
      drop_edge(l);
    }
  };
  // For a to b, a to a and c to a, removing a drops the first two edges in this pass and c to a in
  // the next, three in all.
  purge(&Node::outgoing, &Node::incoming, &Node::has_outgoing);
  purge(&Node::incoming, &Node::outgoing, &Node::has_incoming);
  // No link names the id any more.
  names_.release(number);
}

void EdgeStore::gc_orphaned(const IdSet& live_ids) {
  struct Dead {
    Number from;
    Number to;
    Number type;
  };
  // Only numbers that still list edges are looked up by name; released ones stay 0 and are never
  // consulted, since no link refers to them.
  std::vector<char> live(nodes_.size());
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    const Node& node = nodes_[n];
    if (node.has_outgoing || node.has_incoming) {
      live[n] = live_ids.contains(std::string_view(names_.name(static_cast<Number>(n))));
    }
  }
  // Collected first because remove_numbered reorders the lists being walked. Scanning outgoing
  // lists alone meets each edge once, even when both ends are dead. A type number stays valid
  // until its last entry here is removed, as each entry's edge still counts as a use.
  std::vector<Dead> dead;
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    for (const Link& l : nodes_[n].outgoing) {
      if (!live[n] || !live[l.peer]) dead.push_back(Dead{static_cast<Number>(n), l.peer, l.type});
    }
  }
  if (dead.empty()) return;
  ++version_;
  for (const Dead& d : dead) remove_numbered(d.from, d.to, d.type);
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type) const {
  const Number from = names_.find(from_id);
  const Number to = names_.find(to_id);
  const Number type = types_.find(edge_type);
  if (from == NONE || to == NONE || type == NONE) return std::nullopt;
  for (const Link& l : nodes_[from].outgoing) {
    if (l.peer == to && l.type == type) return make_edge(from, to, l);
  }
  return std::nullopt;
}

std::vector<Edge> EdgeStore::get_outgoing(std::string_view id, EdgeTypeFilter edge_type) const {
  return get_edges(id, EdgeDirection::Outgoing, edge_type);
}

std::vector<Edge> EdgeStore::get_incoming(std::string_view id, EdgeTypeFilter edge_type) const {
  return get_edges(id, EdgeDirection::Incoming, edge_type);
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       EdgeTypeFilter edge_type) const {
  std::vector<Edge> edges;
  const Number number = names_.find(id);
  if (number == NONE) return edges;
  const TypeMatch type = match(edge_type);
  const Node& node = nodes_[number];
  // For a to b, a to a and c to a, asking for a under Both gives those three edges in that order;
  // Incoming gives a to a and c to a, in insertion order.
  if (direction != EdgeDirection::Incoming) {
    for (const Link& l : node.outgoing) {
      if (type(l)) edges.push_back(make_edge(number, l.peer, l));
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    // Under Both a self-loop has already been listed from the outgoing side.
    const bool self_loops = direction == EdgeDirection::Incoming;
    for (const Link& l : node.incoming) {
      if (type(l) && (self_loops || l.peer != number)) edges.push_back(make_edge(l.peer, number, l));
    }
  }
  return edges;
}

// The triples own their strings, so they remain usable after the edges are removed.
std::vector<EdgeTriple> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeTriple> triples;
  const Number number = names_.find(id);
  if (number == NONE) return triples;
  for (const Link& l : nodes_[number].outgoing) {
    triples.push_back(EdgeTriple{std::string(id), names_.name(l.peer), types_.name(l.type)});
  }
  for (const Link& l : nodes_[number].incoming) {
    if (l.peer != number) {
      triples.push_back(EdgeTriple{names_.name(l.peer), std::string(id), types_.name(l.type)});
    }
  }
  return triples;
}

std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              EdgeTypeFilter edge_type) const {
  std::vector<std::string> peers;
  const Number number = names_.find(id);
  if (number == NONE) return peers;
  // Self-loops are not filtered here, unlike in get_edges: a lone a to a under Both gives a twice,
  // while node_degree gives 1.
  for_each_peer(number, direction, match(edge_type),
                [&](Number peer) { peers.push_back(names_.name(peer)); });
  return peers;
}

std::size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                                   EdgeTypeFilter edge_type) const {
  const Number number = names_.find(id);
  if (number == NONE) return 0;
  const TypeMatch type = match(edge_type);
  const Node& node = nodes_[number];
  std::size_t degree = 0;
  if (direction != EdgeDirection::Incoming) {
    degree += static_cast<std::size_t>(std::count_if(node.outgoing.begin(), node.outgoing.end(), type));
  }
  if (direction != EdgeDirection::Outgoing) {
    // Under Both a self-loop is already counted on the outgoing side.
    const bool self_loops = direction == EdgeDirection::Incoming;
    degree += static_cast<std::size_t>(
        std::count_if(node.incoming.begin(), node.incoming.end(),
                      [&](const Link& l) { return type(l) && (self_loops || l.peer != number); }));
  }
  return degree;
}

std::vector<std::string> EdgeStore::edge_types() const {
  std::vector<std::string> types;
  for (Number t = 0; t < type_uses_.size(); ++t) {
    // Types whose last edge is gone have a zero count and a released name, so name() is not asked
    // for them.
    if (type_uses_[t] > 0) types.push_back(types_.name(t));
  }
  return sorted(std::move(types));
}

std::vector<std::string> EdgeStore::node_ids() const {
  std::vector<std::string> ids;
  for (Number n = 0; n < nodes_.size(); ++n) {
    // Tests the flags, not the lists, so that an id emptied by remove_edge is still listed.
    if (nodes_[n].has_outgoing || nodes_[n].has_incoming) ids.push_back(names_.name(n));
  }
  return sorted(std::move(ids));
}

const AdjacencyMap& EdgeStore::view(bool outgoing_side) const {
  // Readers may run at the same time under the owner's shared lock, and this keeps two of them
  // from rebuilding one map together. The returned reference is read after the guard is gone,
  // which holds up because version_ cannot change until an exclusive update.
  std::lock_guard guard(views_.lock);
  AdjacencyMap& view = outgoing_side ? views_.outgoing : views_.incoming;
  std::uint64_t& built_at = outgoing_side ? views_.outgoing_version : views_.incoming_version;
  if (built_at == version_) return view;
  view.clear();
  for (Number n = 0; n < nodes_.size(); ++n) {
    const Node& node = nodes_[n];
    if (!(outgoing_side ? node.has_outgoing : node.has_incoming)) continue;
    std::vector<EdgeRecord>& records = view[names_.name(n)];
    for (const Link& l : outgoing_side ? node.outgoing : node.incoming) {
      records.push_back(
          EdgeRecord{names_.name(l.peer), types_.name(l.type), l.weight, metadata_of(l)});
    }
  }
  // Stamped last, so that an exception during the rebuild leaves the old stamp and the next call
  // starts again.
  built_at = version_;
  return view;
}

const AdjacencyMap& EdgeStore::outgoing() const { return view(true); }

const AdjacencyMap& EdgeStore::incoming() const { return view(false); }

EdgeStore::EdgeRange EdgeStore::all_edges() const { return EdgeRange(*this); }

EdgeStore::EdgeIterator::EdgeIterator(const EdgeStore* store, std::size_t node)
    : store_(store), node_(node) {
  skip_exhausted();
}

// Restores the iterator's rule that it stands on an edge or equals end(). With outgoing lists of
// sizes 0, 2 and 0 it visits (1, 0) and (1, 1), then runs on to (3, 0). Resetting position_ at
// each step is what makes that last state compare equal to end().
void EdgeStore::EdgeIterator::skip_exhausted() {
  while (node_ < store_->nodes_.size() && position_ >= store_->nodes_[node_].outgoing.size()) {
    ++node_;
    position_ = 0;
  }
}

Edge EdgeStore::EdgeIterator::operator*() const {
  const Link& l = store_->nodes_[node_].outgoing[position_];
  return store_->make_edge(static_cast<Number>(node_), l.peer, l);
}

EdgeStore::EdgeIterator& EdgeStore::EdgeIterator::operator++() {
  ++position_;
  skip_exhausted();
  return *this;
}

}  // namespace ruvonex::vector::store::edge_store
