// The sparse vectors of a store, slot-keyed; created by enable_sparse and
// never removed.
#pragma once

#include <optional>
#include <shared_mutex>

#include "src/vector/sparse/index.h"
#include "src/vector/store/store_feature.h"

namespace ruvonex::vector::store {

class SparseFeature final : public StoreFeature {
 public:
  // Creates the empty index when there is none; never replaces one.
  void enable();
  bool enabled() const;

  void on_replaced(std::span<const SlotMove> moves) override;
  void on_deleted(std::span<const DeletedRecord> deleted, std::vector<LogWrite>& log) override;
  void on_compacted(const SlotMap& old_to_new, const RecordStore& records) override;
  bool has_data() const override;
  void write_blobs(FeatureBlobs& blobs) const override;
  // A damaged blob fails the open.
  void restore(FeatureRestore& input) override;

  mutable std::shared_mutex lock;
  std::optional<sparse::index::SparseIndex> index;  // Guarded by lock
};

}  // namespace ruvonex::vector::store
