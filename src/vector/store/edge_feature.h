// The edges between a store's ids; created by enable_edges and never
// removed. An edge outlives neither of its ends: deleting a record removes
// every edge that touches its id, and compaction drops the edges whose ends
// are not both live.
#pragma once

#include <optional>
#include <shared_mutex>

#include "src/vector/store/edge_store/edge_store.h"
#include "src/vector/store/store_feature.h"

namespace ruvonex::vector::store {

class EdgeFeature final : public StoreFeature {
 public:
  // Creates the empty edge store when there is none; never replaces one.
  void enable();

  void on_replaced(std::span<const SlotMove> moves) override;
  // Logs one edge deletion per removed edge, in the order of the deleted
  // records.
  void on_deleted(std::span<const DeletedRecord> deleted, std::vector<LogWrite>& log) override;
  void on_compacted(const SlotMap& old_to_new, const RecordStore& records) override;
  bool has_data() const override;
  void write_blobs(FeatureBlobs& blobs) const override;
  // The stored edges with the logged deletions, then the logged inserts,
  // applied. A damaged blob fails the open.
  void restore(FeatureRestore& input) override;

  mutable std::shared_mutex lock;
  std::optional<edge_store::EdgeStore> store;  // Guarded by lock
};

}  // namespace ruvonex::vector::store
