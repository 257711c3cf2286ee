// Merging the live records of one store into another.
#include "src/vector/store/vector_store.h"

#include <mutex>
#include <string>

namespace ruvonex::vector::store {

void VectorStore::copy_sparse_vectors(
    const VectorStore& other, std::span<const std::pair<std::uint32_t, std::uint32_t>> copied) {
  std::shared_lock source_lock(other.sparse_.lock, std::defer_lock);
  // Merging a store into itself must not take its own sparse lock twice.
  if (&other != this) source_lock.lock();
  if (!other.sparse_.index || other.sparse_.index->len() == 0) return;
  // Copies first: the source may be this very index.
  std::vector<std::pair<std::uint32_t, sparse::SparseVector>> vectors;
  for (const auto& [source_slot, slot] : copied) {
    if (const sparse::SparseVector* v = other.sparse_.index->get(source_slot)) {
      vectors.emplace_back(slot, *v);
    }
  }
  if (&other != this) source_lock.unlock();
  enable_sparse();
  std::unique_lock lock(sparse_.lock);
  if (!sparse_.index) throw StoreError("sparse_index was just initialized");
  for (const auto& [slot, v] : vectors) sparse_.index->insert(slot, v);
}

std::size_t VectorStore::merge_from_with_prefix(const VectorStore& other,
                                                std::optional<std::string_view> key_prefix) {
  const ChangeNote change = note_change();
  if (dimensions() != other.dimensions()) {
    throw StoreError("Dimension mismatch: self=" + std::to_string(dimensions()) +
                     ", other=" + std::to_string(other.dimensions()));
  }
  if (other.len() == 0) return 0;

  // Copies, so that merging a store into itself reads a fixed table.
  auto live = other.records_.iter_live();
  std::size_t merged = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copied;  // (source slot, new slot)
  copied.reserve(live.size());
  {
    std::unique_lock lock(metadata_lock_);
    for (auto& [source_slot, record] : live) {
      std::string id = key_prefix ? std::string(*key_prefix) + record.id : std::move(record.id);
      if (records_.get_slot(id)) continue;  // the existing record wins
      const std::uint32_t slot =
          records_.set(std::move(id), std::move(record.vector), record.metadata);
      if (record.metadata) metadata_index_.index_json(slot, *record.metadata);
      copied.emplace_back(source_slot, slot);
      ++merged;
    }
  }
  copy_sparse_vectors(other, copied);
  rebuild_index();
  return merged;
}

}  // namespace ruvonex::vector::store
