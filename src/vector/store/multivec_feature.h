// The token vectors of a multi-vector store: entry s holds the tokens of
// the record at slot s (empty for a record stored without tokens). A store
// without encoder has no token storage and ignores every event.
#pragma once

#include <optional>
#include <shared_mutex>

#include "src/vector/muvera/encoder.h"
#include "src/vector/muvera/storage.h"
#include "src/vector/store/store_feature.h"

namespace ruvonex::vector::store {

class MultiVecFeature final : public StoreFeature {
 public:
  // encoder (the store's, or nullptr) must outlive this; with one the
  // storage starts empty for its token dimension.
  explicit MultiVecFeature(const muvera::MuveraEncoder* encoder);

  void on_replaced(std::span<const SlotMove> moves) override;
  void on_deleted(std::span<const DeletedRecord> deleted, std::vector<LogWrite>& log) override;
  void on_compacted(const SlotMap& old_to_new, const RecordStore& records) override;
  bool has_data() const override;
  void write_blobs(FeatureBlobs& blobs) const override;
  // Damaged or missing token blobs keep the storage as it is; the records'
  // encodings remain searchable.
  void restore(FeatureRestore& input) override;

  mutable std::shared_mutex lock;
  std::optional<muvera::storage::MultiVecStorage> storage;  // Guarded by lock

 private:
  const muvera::MuveraEncoder* const encoder_;
};

}  // namespace ruvonex::vector::store
