// The typed, weighted, directed edges of a store, kept as two adjacency lists
// per id (one per direction) so that the edges of an id in either direction
// cost one lookup; and the breadth-first graph queries over them.
//
// Invariants:
//  - at most one edge per (from_id, to_id, edge_type);
//  - every edge is in the outgoing list of from_id and in the incoming list of
//    to_id, with equal type, weight and metadata (a self-loop once in each);
//  - edge_count() is the number of edges;
//  - lists keep insertion order, except that remove_edge moves a list's last
//    record into the removed record's place;
//  - an id may keep an empty list after removals; only remove_all_for drops
//    an id's lists.
//
// The order of every result that the comments below do not fix is
// unspecified. The store has no lock of its own: its owner runs queries and
// to_bytes under a shared lock and updates exclusively. Queries that take a
// string_view do not keep it beyond the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/vector/store/edge_store/edge.h"
#include "src/vector/store/edge_store/name_table.h"
#include "src/vector/store/edge_store/query_scratch.h"

namespace ruvonex::vector::store::edge_store {

using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;
// An id's edges of one direction as records; the form of outgoing() and
// incoming().
using AdjacencyMap = std::unordered_map<std::string, std::vector<EdgeRecord>, IdHash, std::equal_to<>>;

class EdgeStore {
 public:
  class EdgeIterator;
  class EdgeRange;

  EdgeStore() = default;

  // Upsert: a new identity is appended to both lists (keys created as needed)
  // and counted; an existing one keeps its place and count and takes the new
  // weight and metadata (an edge without metadata clears the old metadata).
  void add_edge(Edge edge);

  // Removes the edge and returns true; false, with nothing changed, when the
  // edge does not exist. Keys whose lists become empty stay.
  bool remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type);

  // Removes every edge that touches id and the id's own keys; the lists of
  // other ids keep the order of the records that stay.
  void remove_all_for(std::string_view id);

  // Removes every edge whose source or target is not in live_ids.
  void gc_orphaned(const IdSet& live_ids);

  // The edge with this identity, if any.
  std::optional<Edge> get_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type) const;

  // Edges in list order: Outgoing id→peer, Incoming peer→id, Both the
  // outgoing ones then the incoming ones that are not self-loops.
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              EdgeTypeFilter edge_type) const;
  std::vector<Edge> get_outgoing(std::string_view id, EdgeTypeFilter edge_type) const;
  std::vector<Edge> get_incoming(std::string_view id, EdgeTypeFilter edge_type) const;

  // Each edge touching id exactly once: the outgoing list's edges, then the
  // incoming list's edges that are not self-loops, in list order.
  std::vector<EdgeTriple> edges_involving(std::string_view id) const;

  // Peer ids in list order (Both: outgoing list, then incoming list), repeats
  // kept: a node linked both ways is listed twice, a self-loop gives id twice.
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     EdgeTypeFilter edge_type) const;

  // The number of edges get_edges would return, counted without building it.
  std::size_t node_degree(std::string_view id, EdgeDirection direction,
                          EdgeTypeFilter edge_type) const;

  std::uint64_t edge_count() const noexcept { return edge_count_; }

  // Every distinct edge type, sorted.
  std::vector<std::string> edge_types() const;

  // Every id that has had an edge, sorted, until remove_all_for drops it: an
  // id whose last edge was removed by remove_edge is still listed.
  std::vector<std::string> node_ids() const;

  // Every edge once, as copies, grouped by source (sources in an
  // unspecified order) and in list order. The range borrows the store: no
  // update may run while it is in use.
  EdgeRange all_edges() const;

  // ---- Graph queries ----
  // Breadth-first, counting edges (never weights). A node's successors are
  // its neighbors() in that order; the start counts as seen from the outset
  // and no id is queued twice; a node is expanded only while its depth is
  // below max_depth.

  // The ids within max_depth edges of start, in discovery order, never start
  // itself. Empty for max_depth 0.
  std::vector<std::string> traverse(std::string_view start, std::uint64_t max_depth,
                                    EdgeDirection direction, EdgeTypeFilter edge_type) const;

  // As traverse, each reached id with its depth and the edge that first
  // reached it.
  std::vector<TraversalHit> traverse_edges(std::string_view start, std::uint64_t max_depth,
                                           EdgeDirection direction,
                                           EdgeTypeFilter edge_type) const;

  // node_ids: start followed by traverse(start, ...). edges: every edge that
  // passes the type filter and has both ends among node_ids, once each,
  // grouped by the node through which it is first met (its outgoing list,
  // then for Incoming and Both its incoming list).
  Subgraph subgraph(std::string_view start, std::uint64_t max_depth, EdgeDirection direction,
                    EdgeTypeFilter edge_type) const;

  // Whether to_id is within max_depth edges of from_id; always true for equal
  // ids.
  bool has_path(std::string_view from_id, std::string_view to_id, std::uint64_t max_depth,
                EdgeDirection direction, EdgeTypeFilter edge_type) const;

  // A path with the fewest edges (at most max_depth) from from_id to to_id,
  // both ends included; among equally short paths the one a breadth-first
  // search from from_id finds first. [from] for equal ids; nothing when
  // there is none.
  std::optional<std::vector<std::string>> shortest_path(std::string_view from_id,
                                                        std::string_view to_id,
                                                        std::uint64_t max_depth,
                                                        EdgeDirection direction,
                                                        EdgeTypeFilter edge_type) const;

  // ---- Stored form ----

  // The compact field encoding of the edge list: count, then per edge
  // from_id, to_id, edge_type (strings), weight (f32) and the metadata's
  // compact JSON text as an optional byte string, in all_edges() order.
  // Throws StoreError "Failed to serialize edge metadata: {}" when a metadata
  // value cannot be written as JSON, and "Failed to serialize edge store: id
  // or edge type is not valid UTF-8" rather than write a blob that the reader
  // would refuse.
  std::vector<std::uint8_t> to_bytes() const;

  // Replays the stored edges through add_edge, so a repeated identity keeps
  // the later weight and metadata and incoming lists follow blob order.
  // Metadata bytes that are not one JSON text load as no metadata. Throws
  // StoreError "Failed to deserialize EdgeStore: {}" with the decoding fault.
  static EdgeStore from_bytes(std::span<const std::uint8_t> bytes);

  // Every id's list of one direction, for diagnostics and tests: an id
  // appears once it has had an edge in that direction, until remove_all_for.
  // Built on first use after an update; the reference stays valid until the
  // next update.
  const AdjacencyMap& outgoing() const;
  const AdjacencyMap& incoming() const;

 private:
  using Number = std::uint32_t;  // a node or edge type in names_ / types_
  static constexpr Number NONE = NameTable::NONE;

  // One end's view of an edge.
  struct Link {
    Number peer;        // the target in an outgoing list, the source in an incoming list
    Number type;        // in types_
    float weight;
    Number metadata;    // in metadata_; NONE when the edge has none
  };

  struct Node {
    std::vector<Link> outgoing;
    std::vector<Link> incoming;
    bool has_outgoing = false;  // listed by outgoing(), even when empty
    bool has_incoming = false;
  };

  // The edge types a query accepts: every type, or the one type (NONE when
  // it names no stored type, so that nothing matches).
  struct TypeMatch {
    bool any;
    Number type;
    bool operator()(const Link& link) const { return any || link.type == type; }
  };

  // Diagnostic views, rebuilt when the store changed since they were built.
  struct Views {
    // A copied or assigned store builds its own views.
    Views() = default;
    Views(const Views&) {}
    Views& operator=(const Views&) {
      outgoing_version = UINT64_MAX;
      incoming_version = UINT64_MAX;
      return *this;
    }

    std::mutex lock;
    AdjacencyMap outgoing;  // Guarded by lock
    AdjacencyMap incoming;  // Guarded by lock
    std::uint64_t outgoing_version = UINT64_MAX;  // version_ outgoing was built at
    std::uint64_t incoming_version = UINT64_MAX;
  };

  TypeMatch match(EdgeTypeFilter edge_type) const;
  std::optional<types::JsonValue> metadata_of(const Link& link) const;
  Edge make_edge(Number from, Number to, const Link& link) const;
  // Finds the link to peer with this type in list.
  static std::vector<Link>::iterator find_link(std::vector<Link>& list, Number peer, Number type);
  // Removes the edge from→to of this type; false when there is none.
  bool remove_numbered(Number from, Number to, Number type);
  // A place in metadata_ holding metadata, or NONE when it is absent.
  Number keep_metadata(std::optional<types::JsonValue> metadata);
  void release_metadata(Number place);
  // Forgets an edge that has left both lists: its metadata and type use.
  void drop_edge(const Link& link);
  // outgoing() or incoming(), rebuilt when the store changed since.
  const AdjacencyMap& view(bool outgoing_side) const;

  template <class OnDiscover>
  void breadth_first(Scratch& scratch, Number start, std::uint64_t max_depth,
                     EdgeDirection direction, TypeMatch type, OnDiscover&& on_discover) const;
  // Calls fn(peer) for each peer number neighbors(node, direction, ...)
  // would list, in that order.
  template <class Fn>
  void for_each_peer(Number node, EdgeDirection direction, TypeMatch type, Fn&& fn) const {
    if (direction != EdgeDirection::Incoming) {
      for (const Link& l : nodes_[node].outgoing) {
        if (type(l)) fn(l.peer);
      }
    }
    if (direction != EdgeDirection::Outgoing) {
      for (const Link& l : nodes_[node].incoming) {
        if (type(l)) fn(l.peer);
      }
    }
  }

  NameTable names_;                  // ids
  NameTable types_;                  // edge types
  std::vector<Node> nodes_;          // by number in names_; a released number's node is empty
  std::vector<std::uint64_t> type_uses_;  // by number in types_: edges of that type
  std::vector<types::JsonValue> metadata_;  // shared by an edge's two links
  std::vector<Number> free_metadata_;       // unused places in metadata_
  std::uint64_t edge_count_ = 0;     // distinct edges
  std::uint64_t version_ = 0;        // bumped by every update
  mutable ScratchPool scratch_;
  mutable Views views_;
};

// Input iterator over the edges of a store, each yielded as a new Edge.
class EdgeStore::EdgeIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Edge;
  using difference_type = std::ptrdiff_t;
  using reference = Edge;  // each edge is yielded as a new value
  using pointer = void;

  EdgeIterator() = default;
  Edge operator*() const;
  EdgeIterator& operator++();
  void operator++(int) { ++*this; }
  bool operator==(const EdgeIterator& other) const {
    return node_ == other.node_ && position_ == other.position_;
  }

 private:
  friend class EdgeRange;
  EdgeIterator(const EdgeStore* store, std::size_t node);
  void skip_exhausted();

  const EdgeStore* store_ = nullptr;  // not owned
  std::size_t node_ = 0;              // number of the source
  std::size_t position_ = 0;          // within its outgoing list
};

class EdgeStore::EdgeRange {
 public:
  explicit EdgeRange(const EdgeStore& store) : store_(&store) {}
  EdgeIterator begin() const { return EdgeIterator(store_, 0); }
  EdgeIterator end() const { return EdgeIterator(store_, store_->nodes_.size()); }

 private:
  const EdgeStore* store_;  // not owned
};

}  // namespace ruvonex::vector::store::edge_store
