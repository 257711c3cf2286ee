// Record listing, in-place updates and statistics.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {

using types::JsonValue;

std::vector<Record> VectorStore::items() const {
  std::vector<Record> records;
  records.reserve(records_.len());
  records_.for_each_live([&](std::uint32_t, const RecordView& record) { records.push_back(record.copy()); });
  return records;
}

void VectorStore::update(std::string_view id, std::optional<std::vector<float>> vector,
                         std::optional<JsonValue> metadata) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  const std::optional<std::uint32_t> slot = records_.get_slot(id);
  std::optional<Record> record = slot ? records_.get_by_slot(*slot) : std::nullopt;
  if (!record) throw StoreError("Vector with ID '" + std::string(id) + "' not found");

  if (vector) {
    JsonValue replacement = metadata   ? std::move(*metadata)
                            : record->metadata ? std::move(*record->metadata)
                                               : JsonValue(JsonValue::Object{});
    // set() takes write_lock itself.
    write.unlock();
    set(id, std::move(*vector), std::move(replacement));
    return;
  }
  if (!metadata) return;

  {
    // The record's text document follows its new metadata, as set() has it
    // follow; the text goes into the log record for the replay.
    std::unique_lock text_lock(text_.lock);
    const std::optional<std::string_view> text = text_.enabled() ? metadata_text(*metadata) : std::nullopt;
    // Everything the update would refuse is refused before the log record.
    const std::string metadata_json = check_storable(id, record->vector.size(), *metadata, text);
    if (text) text_.check_document(id);
    // The log record comes first: a failed write leaves memory unchanged.
    if (durability_.is_persistent()) durability_.log_insert_and_sync(id, record->vector, metadata_json, text);
    // The document is queued once logged.
    if (text_.enabled()) {
      try {
        // The log decides this document from now on.
        text_.forget_unlogged_slot(*slot);
        if (text) {
          text_.queue_text(id, *text);
        } else {
          text_.queue_removal(id);
        }
      } catch (const StoreError&) {
        // As insert_checked: unlogged, nothing has changed yet; logged, the
        // update is durable and applied, the replay at open indexes its
        // text, and the index that refused it fails its next commit.
        if (!durability_.is_persistent()) throw;
      }
    }
    {
      std::unique_lock lock(metadata_lock_);
      metadata_index_.remove(*slot);
      metadata_index_.index_json(*slot, *metadata);
    }
    records_.update_metadata(*slot, std::move(*metadata));
  }
  // Last, and without the text index lock (the checkpoint may commit it):
  // a checkpoint before the change would save the old metadata and empty
  // the log of the new.
  checkpoint_if_wal_full(write);
}

accessors::StoreInfo VectorStore::info() const {
  accessors::StoreInfo info;
  records_.for_each_live([&](std::uint32_t, const RecordView& record) {
    info.vector_bytes += 4 * static_cast<std::uint64_t>(record.vector.size());
  });
  if (const auto view = published_view()) {
    const std::uint64_t total = view->total_memory();
    info.graph_bytes = total > info.vector_bytes ? total - info.vector_bytes : 0;
    info.frozen_segment_count = view->frozen_count();
    info.mutable_segment_vectors = view->mutable_len();
    info.segment_capacity = view->segment_capacity();
  }
  if (durability_.is_persistent()) info.wal_entries = durability_.wal_len();
  info.vector_count = records_.len();
  info.deleted_count = records_.deleted_count();
  info.dimensions = records_.dimensions();
  info.metric = distance_metric_;
  info.hnsw_m = hnsw_m_.load(std::memory_order_relaxed);
  info.hnsw_ef_construction = hnsw_ef_construction_.load(std::memory_order_relaxed);
  info.hnsw_ef_search = ef_search();
  info.quantization = is_quantized();
  info.is_persistent = is_persistent();
  info.total_memory_bytes = info.vector_bytes + info.graph_bytes;
  return info;
}

}  // namespace ruvonex::vector::store
