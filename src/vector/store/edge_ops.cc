// Edge writes of VectorStore. An insertion is logged and synced before it is
// applied, a removal applied before it is logged; the backend lock and the
// edge store lock are never held together. Each holds write_lock shared, so
// that no log-size checkpoint runs between its log record and its change.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {

using edge_store::Edge;
using edge_store::EdgeStore;

namespace {

// The compact JSON text an edge's metadata is logged as.
std::optional<std::string> metadata_text(const Edge& edge) {
  if (!edge.metadata) return std::nullopt;
  return edge.metadata->dump();
}

std::optional<std::span<const std::uint8_t>> as_bytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()),
                                       text->size());
}

void log_edge_insert(ruvo::StorageBackend& backend, const Edge& edge) {
  const std::optional<std::string> metadata = metadata_text(edge);
  backend.log_insert_edge(edge.from_id, edge.to_id, edge.edge_type, edge.weight,
                          as_bytes(metadata));
}

}  // namespace

void VectorStore::enable_edges() {
  const ChangeNote change = note_change();
  edges_.enable();
}

void VectorStore::add_edge(Edge edge) {
  const ChangeNote change = note_change();
  enable_edges();
  std::shared_lock write(write_lock_);
  if (durability_.is_persistent()) {
    durability_.log_and_sync([&](ruvo::StorageBackend& backend) { log_edge_insert(backend, edge); });
  }
  std::unique_lock lock(edges_.lock);
  if (!edges_.store) throw StoreError("enable_edges() was just called");
  edges_.store->add_edge(std::move(edge));
}

std::size_t VectorStore::add_edges(std::vector<Edge> edges) {
  const ChangeNote change = note_change();
  if (edges.empty()) return 0;
  enable_edges();
  std::shared_lock write(write_lock_);
  if (durability_.is_persistent()) {
    durability_.log_and_sync([&](ruvo::StorageBackend& backend) {
      for (const Edge& edge : edges) log_edge_insert(backend, edge);
    });
  }
  std::unique_lock lock(edges_.lock);
  if (!edges_.store) throw StoreError("enable_edges() was just called");
  const std::uint64_t before = edges_.store->edge_count();
  for (Edge& edge : edges) edges_.store->add_edge(std::move(edge));
  return static_cast<std::size_t>(edges_.store->edge_count() - before);
}

bool VectorStore::remove_edge(std::string_view from_id, std::string_view to_id,
                              std::string_view edge_type) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  {
    std::unique_lock lock(edges_.lock);
    if (!edges_.store || !edges_.store->remove_edge(from_id, to_id, edge_type)) return false;
  }
  if (durability_.is_persistent()) {
    durability_.log_and_sync(
        [&](ruvo::StorageBackend& backend) { backend.log_delete_edge(from_id, to_id, edge_type); });
  }
  return true;
}

}  // namespace ruvonex::vector::store
