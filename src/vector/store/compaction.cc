// Compaction and engine rebuilds of VectorStore: the operations that
// renumber slots or replace the engine, all under write_lock held exclusive.
#include "src/vector/store/vector_store.h"

#include <mutex>
#include <unordered_map>

namespace ruvonex::vector::store {

namespace {

metadata::MetadataIndex index_live_metadata(const RecordStore& records) {
  metadata::MetadataIndex index;
  records.for_each_live([&](std::uint32_t slot, const RecordView& record) {
    if (record.metadata) index.index_json(slot, *record.metadata);
  });
  return index;
}

}  // namespace

std::size_t VectorStore::compact() {
  const ChangeNote change = note_change();
  std::unique_lock write(write_lock_);
  return compact_locked();
}

OptimizationStats VectorStore::optimize() {
  const ChangeNote change = note_change();
  std::unique_lock write(write_lock_);
  if (records_.deleted_count() > 0) compact_locked();
  return with_engine_mut([](std::optional<SegmentManager>& engine) -> OptimizationStats {
    if (!engine) return {};
    try {
      engine->flush();
      return engine->optimize();
    } catch (const hnsw::HNSWError& e) {
      throw StoreError(e);
    }
  });
}

std::size_t VectorStore::compact_locked() {
  const ChangeNote change = note_change();
  const std::uint64_t removed = records_.deleted_count();
  if (removed == 0) return 0;

  const std::unordered_map<std::uint32_t, std::uint32_t> old_to_new = records_.compact();
  durability_.note_slots_renumbered();
  for (StoreFeature* feature : features_) feature->on_compacted(old_to_new, records_);

  // From here on the engine and the metadata index still name old slots;
  // neither may survive a failure in that state.
  std::optional<StoreError> rebuild_error;
  if (records_.len() == 0) {
    with_engine_mut([](std::optional<SegmentManager>& engine) { engine.reset(); });
  } else {
    try {
      rebuild_index_locked();
    } catch (const StoreError& e) {
      // Without an engine the searches answer by brute force until the next
      // rebuild; the old one would map hits to the wrong records.
      with_engine_mut([](std::optional<SegmentManager>& engine) { engine.reset(); });
      rebuild_error = e;
    }
  }

  metadata::MetadataIndex rebuilt = index_live_metadata(records_);
  {
    std::unique_lock lock(metadata_lock_);
    metadata_index_ = std::move(rebuilt);
  }
  if (rebuild_error) throw *rebuild_error;
  return removed;
}

void VectorStore::rebuild_index() {
  const ChangeNote change = note_change();
  std::unique_lock write(write_lock_);
  rebuild_index_locked();
}

void VectorStore::rebuild_index_locked() {
  const ChangeNote change = note_change();
  build_engine_from_live_records();
}

bool VectorStore::needs_index_rebuild() const {
  return !has_engine() && records_.len() >= INDEX_REBUILD_MIN_RECORDS;
}

void VectorStore::ensure_index_ready() {
  if (!needs_index_rebuild()) return;
  std::unique_lock write(write_lock_);
  if (needs_index_rebuild()) rebuild_index_locked();
}

}  // namespace ruvonex::vector::store
