// Reads arbitrary bytes as a stored edge list. The only acceptable failure is
// the StoreError of a damaged blob; a list that loads must count its edges
// right, answer queries, and write a blob that loads back to the same edges.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "src/vector/error/store_error.h"
#include "src/vector/store/edge_store/edge_store.h"

namespace {

using ruvonex::vector::store::edge_store::Edge;
using ruvonex::vector::store::edge_store::EdgeDirection;
using ruvonex::vector::store::edge_store::EdgeStore;

// The weight by its bits: any f32, NaN included, is stored unchanged.
using EdgeKey =
    std::tuple<std::string, std::string, std::string, std::uint32_t, std::optional<std::string>>;

std::vector<EdgeKey> sorted_edges(const EdgeStore& store) {
  std::vector<EdgeKey> edges;
  for (const Edge& e : store.all_edges()) {
    edges.emplace_back(e.from_id, e.to_id, e.edge_type, std::bit_cast<std::uint32_t>(e.weight),
                       e.metadata ? std::optional(e.metadata->dump()) : std::nullopt);
  }
  std::sort(edges.begin(), edges.end());
  return edges;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<EdgeStore> store;
  try {
    store.emplace(EdgeStore::from_bytes(std::span<const std::uint8_t>(data, size)));
  } catch (const ruvonex::vector::store::StoreError&) {
    return 0;
  }
  const std::vector<EdgeKey> edges = sorted_edges(*store);
  if (edges.size() != store->edge_count()) std::abort();
  const std::vector<std::string> ids = store->node_ids();
  if (!ids.empty()) {
    for (const std::string& reached : store->traverse(ids.front(), 3, EdgeDirection::Both, std::nullopt)) {
      if (reached == ids.front()) std::abort();
    }
    const auto path = store->shortest_path(ids.front(), ids.back(), 8, EdgeDirection::Both, std::nullopt);
    if (path && (path->front() != ids.front() || path->back() != ids.back())) std::abort();
  }
  if (sorted_edges(EdgeStore::from_bytes(store->to_bytes())) != edges) std::abort();
  return 0;
}
