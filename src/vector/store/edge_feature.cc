/*
 * Keeps the optional edge store in step with record deletions, compactions and the database files.
 * A deletion changes the edges in memory first and hands back a log write for later, so the edge
 * lock is released before the backend is used. Until enable or restore creates a store, the other
 * hooks do nothing.
 */
#include "src/vector/store/edge_feature.h"

#include <iterator>
#include <mutex>
#include <string>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store {

using edge_store::EdgeTriple;

void EdgeFeature::enable() {
  {
    std::shared_lock read(lock);
    if (store) return;
  }
  // Another thread may have created the store between the two locks, so it is tested again;
  // replacing it would lose that thread's edges.
  std::unique_lock write(lock);
  if (!store) store.emplace();
}

void EdgeFeature::on_replaced(std::span<const SlotMove>) {
  // Edges name ids, which a replacement keeps.
}

void EdgeFeature::on_deleted(std::span<const DeletedRecord> deleted, std::vector<LogWrite>& log) {
  std::vector<EdgeTriple> removed;
  {
    std::unique_lock write(lock);
    if (!store) return;
    for (const DeletedRecord& record : deleted) {
      // Collected before the removal, which would leave nothing to log. If both a and b are
      // deleted, an edge from a to b goes with a and is no longer found for b, so it is logged
      // once.
      std::vector<EdgeTriple> touching = store->edges_involving(record.id);
      store->remove_all_for(record.id);
      removed.insert(removed.end(), std::make_move_iterator(touching.begin()),
                     std::make_move_iterator(touching.end()));
    }
  }
  if (removed.empty()) return;
  // The write owns its triples because it runs after this call has returned.
  log.emplace_back([removed = std::move(removed)](ruvo::StorageBackend& backend) {
    for (const EdgeTriple& e : removed) backend.log_delete_edge(e.from_id, e.to_id, e.edge_type);
  });
}

void EdgeFeature::on_compacted(const SlotMap&, const RecordStore& records) {
  std::unique_lock write(lock);
  if (!store) return;
  edge_store::IdSet live_ids;
  live_ids.reserve(records.len());
  records.for_each_live([&](std::uint32_t, const RecordView& record) { live_ids.insert(record.id); });
  store->gc_orphaned(live_ids);
}

bool EdgeFeature::has_data() const {
  std::shared_lock read(lock);
  return store && store->edge_count() > 0;
}

void EdgeFeature::write_blobs(FeatureBlobs& blobs) const {
  std::shared_lock read(lock);
  if (store) blobs.put(BlobKey::EdgeStore, store->to_bytes());
}

void EdgeFeature::restore(FeatureRestore& input) {
  // Built in a local, so a damaged blob throws before the member is touched.
  std::optional<edge_store::EdgeStore> edges;
  if (const FeatureBlobs::Blob* bytes = input.blob(BlobKey::EdgeStore)) {
    try {
      edges = edge_store::EdgeStore::from_bytes(*bytes);
    } catch (const std::exception& e) {
      throw StoreError(std::string("Failed to deserialize EdgeStore: ") + e.what());
    }
    for (const EdgeTriple& gone : input.logged_edge_deletes) {
      edges->remove_edge(gone.from_id, gone.to_id, gone.edge_type);
    }
  }
  // Logged inserts can create the store without a blob; with neither, the member ends up empty.
  if (input.logged_edges) {
    if (!edges) edges.emplace();
    for (const edge_store::Edge& edge : input.logged_edges->all_edges()) edges->add_edge(edge);
  }
  store = std::move(edges);
}

}  // namespace ruvonex::vector::store
