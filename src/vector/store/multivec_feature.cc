#include "src/vector/store/multivec_feature.h"

#include <mutex>

#include "src/vector/store/persisted_config.h"

namespace ruvonex::vector::store {

MultiVecFeature::MultiVecFeature(const muvera::MuveraEncoder* encoder) : encoder_(encoder) {
  if (encoder_) storage.emplace(encoder_->token_dimension());
}

void MultiVecFeature::on_replaced(std::span<const SlotMove>) {
  // The new slot's tokens are added by the insert that replaced the record;
  // the old entry goes with its slot at the next compaction.
}

void MultiVecFeature::on_deleted(std::span<const DeletedRecord>, std::vector<LogWrite>&) {
  // Entries stay until compaction renumbers the slots.
}

void MultiVecFeature::on_compacted(const SlotMap& old_to_new, const RecordStore&) {
  std::unique_lock write(lock);
  if (storage) storage->compact(old_to_new);
}

bool MultiVecFeature::has_data() const {
  std::shared_lock read(lock);
  return storage && storage->len() > 0;
}

void MultiVecFeature::write_blobs(FeatureBlobs& blobs) const {
  std::shared_lock read(lock);
  if (!storage || !encoder_) return;
  blobs.put(BlobKey::MultiVectors, storage->vectors_to_bytes());
  blobs.put(BlobKey::MultiVectorOffsets, storage->offsets_to_bytes());
  blobs.multivec_config = persisted_muvera_config(*encoder_);
}

void MultiVecFeature::restore(FeatureRestore& input) {
  const FeatureBlobs::Blob* vectors = input.blob(BlobKey::MultiVectors);
  const FeatureBlobs::Blob* offsets = input.blob(BlobKey::MultiVectorOffsets);
  if (!encoder_ || !vectors || !offsets) return;
  try {
    storage = muvera::storage::MultiVecStorage::from_bytes(*vectors, *offsets, encoder_->token_dimension());
  } catch (const std::exception&) {
    // Damaged token blobs leave the storage empty; the encodings remain.
  }
}

}  // namespace ruvonex::vector::store
