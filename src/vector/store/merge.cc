// Merging the live records of one store into another.
#include "src/vector/store/vector_store.h"

#include <mutex>
#include <string>

namespace ruvonex::vector::store {

std::size_t VectorStore::merge_from_with_prefix(const VectorStore& other,
                                                std::optional<std::string_view> key_prefix) {
  if (dimensions() != other.dimensions()) {
    throw StoreError("Dimension mismatch: self=" + std::to_string(dimensions()) +
                     ", other=" + std::to_string(other.dimensions()));
  }
  if (other.len() == 0) return 0;

  // Copies, so that merging a store into itself reads a fixed table.
  auto live = other.records_.iter_live();
  std::size_t merged = 0;
  {
    std::unique_lock lock(metadata_lock_);
    for (auto& [source_slot, record] : live) {
      std::string id = key_prefix ? std::string(*key_prefix) + record.id : std::move(record.id);
      if (records_.get_slot(id)) continue;  // the existing record wins
      const std::uint32_t slot =
          records_.set(std::move(id), std::move(record.vector), record.metadata);
      if (record.metadata) metadata_index_.index_json(slot, *record.metadata);
      // The source's sparse vector for source_slot is copied to slot here,
      // once the store keeps sparse vectors.
      ++merged;
    }
  }
  rebuild_index();
  return merged;
}

}  // namespace ruvonex::vector::store
