/*
 * Keeps an optional sparse index in step with the record store's slots, from enabling through
 * replacement, deletion and compaction to saving and restoring. Until the index exists, the record
 * hooks do nothing.
 */
#include "src/vector/store/sparse_feature.h"

#include <mutex>
#include <string>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::store {

void SparseFeature::enable() {
  {
    std::shared_lock read(lock);
    if (index) return;
  }
  std::unique_lock write(lock);
  // Checked again because another thread may have created and filled the index between the two
  // locks; emplace would discard its entries.
  if (!index) index.emplace();
}

bool SparseFeature::enabled() const {
  std::shared_lock read(lock);
  return index.has_value();
}

void SparseFeature::on_replaced(std::span<const SlotMove> moves) {
  std::unique_lock write(lock);
  if (!index) return;
  for (const SlotMove& move : moves) index->remap_slot(move.old_slot, move.new_slot);
}

void SparseFeature::on_deleted(std::span<const DeletedRecord> deleted, std::vector<LogWrite>&) {
  std::unique_lock write(lock);
  if (!index) return;
  for (const DeletedRecord& record : deleted) index->remove(record.slot);
}

void SparseFeature::on_compacted(const SlotMap& old_to_new, const RecordStore&) {
  std::unique_lock write(lock);
  if (index) index->compact(old_to_new);
}

bool SparseFeature::has_data() const {
  std::shared_lock read(lock);
  return index && index->len() > 0;
}

// An enabled but empty index is still written, so enablement survives a restore; a disabled one
// writes no blob.
void SparseFeature::write_blobs(FeatureBlobs& blobs) const {
  std::shared_lock read(lock);
  if (index) blobs.put(BlobKey::SparseIndex, index->to_bytes());
}

// Takes no lock, so it must run before other threads use the feature. Without a blob the index
// stays as it was.
void SparseFeature::restore(FeatureRestore& input) {
  const FeatureBlobs::Blob* bytes = input.blob(BlobKey::SparseIndex);
  if (!bytes) return;
  try {
    index = sparse::index::SparseIndex::from_bytes(*bytes);
  } catch (const std::exception& e) {
    throw StoreError(std::string("Failed to deserialize SparseIndex: ") + e.what());
  }
}

}  // namespace ruvonex::vector::store
