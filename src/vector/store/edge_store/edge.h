// The values the edge store takes and hands out.
//
// An edge is directed, typed and weighted, and is identified by the triple
// (from_id, to_id, edge_type); ids and types are free strings (the empty
// string included) that need not name records. The weight is stored
// unchanged, whatever its value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/types/json_value.h"

namespace ruvonex::vector::store::edge_store {

enum class EdgeDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// An absent filter matches every edge; a present one only edges whose type
// equals it exactly.
using EdgeTypeFilter = std::optional<std::string_view>;

struct Edge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<types::JsonValue> metadata;

  bool operator==(const Edge&) const = default;
};

// One adjacency entry: an edge as seen from one of its ends.
struct EdgeRecord {
  std::string peer_id;  // the target in an outgoing list, the source in an incoming list
  std::string edge_type;
  float weight = 1.0f;
  std::optional<types::JsonValue> metadata;

  bool operator==(const EdgeRecord&) const = default;
};

// The identity of an edge.
struct EdgeTriple {
  std::string from_id;
  std::string to_id;
  std::string edge_type;

  bool operator==(const EdgeTriple&) const = default;
};

// A node reached by a traversal, with its distance in edges from the start
// (1 for a direct neighbour) and the edge through which it was first reached,
// in that edge's stored orientation.
struct TraversalHit {
  std::string id;
  std::uint64_t depth = 0;
  Edge edge;

  bool operator==(const TraversalHit&) const = default;
};

struct Subgraph {
  std::vector<std::string> node_ids;
  std::vector<Edge> edges;
};

}  // namespace ruvonex::vector::store::edge_store
