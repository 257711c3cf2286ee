// Full-text operations of VectorStore: enabling the text index, inserting a
// record with its text (or a list of records, the log synced once), and
// searching the committed text.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "src/vector/store/text_index_opener.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {
namespace {

constexpr const char* TEXT_SEARCH_NOT_ENABLED =
    "Text search not enabled. Call enable_text_search() first.";

}  // namespace

void VectorStore::enable_text_search_with_config(std::optional<text::TextSearchConfig> config) {
  if (!config) {
    std::shared_lock lock(text_search_config_lock_);
    config = text_search_config_;
  }
  // Opened under the lock, so that two callers never open the same folder
  // twice (the second writer would find it locked).
  std::unique_lock lock(text_index_lock_);
  if (text_index_) return;
  text_index_ = open_text_index(
      storage_path_ ? std::optional<std::string>(text_index_folder(*storage_path_)) : std::nullopt,
      config.value_or(text::TextSearchConfig{}));
}

bool VectorStore::has_text_search() const {
  std::shared_lock lock(text_index_lock_);
  return text_index_ != nullptr;
}

void VectorStore::drop_text_index() {
  std::unique_ptr<text::StoreTextIndex> dropped;
  {
    std::unique_lock write(write_lock_);
    std::unique_lock lock(text_index_lock_);
    dropped = std::move(text_index_);
    text_queued_ = false;
  }
  // Its threads are joined here, with no lock of the store held.
}

std::uint32_t VectorStore::set_with_text(std::string_view id, std::vector<float> vector,
                                         std::string_view text, types::JsonValue metadata) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  const std::uint32_t slot =
      insert_with_text(id, std::move(vector), text, std::move(metadata), LogSync::Now);
  // After the text index lock is released: the checkpoint may commit it.
  checkpoint_if_wal_full();
  return slot;
}

std::uint32_t VectorStore::insert_with_text(std::string_view id, std::vector<float> vector,
                                            std::string_view text, types::JsonValue metadata,
                                            LogSync sync) {
  std::unique_lock lock(text_index_lock_);
  if (!text_index_) throw StoreError(TEXT_SEARCH_NOT_ENABLED);
  // Everything the insert would refuse is refused before the text is
  // queued: a queued document cannot be taken back, and the next commit
  // would make it searchable without its record.
  check_insertable(id, vector, metadata, text);
  text_queued_ = true;
  text_index_->index_document(id, text);
  // The text is logged with the record: one log record, which the replay
  // at open gives back to the text index.
  return insert_checked(id, std::move(vector), std::move(metadata), text, sync);
}

std::size_t VectorStore::set_items(std::span<TextBatchItem> items) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  try {
    for (TextBatchItem& item : items) {
      if (item.text) {
        insert_with_text(item.id, std::move(item.vector), *item.text, std::move(item.metadata),
                         LogSync::Later);
      } else {
        check_insertable(item.id, item.vector, item.metadata);
        insert_checked(item.id, std::move(item.vector), std::move(item.metadata), std::nullopt,
                       LogSync::Later);
      }
      // A checkpoint writes the records logged so far to the files before
      // it empties the log; the text index lock is not held here.
      checkpoint_if_wal_full();
    }
  } catch (...) {
    // The items before the failed one are durable before its error
    // reaches the caller; that error, not a sync failure, is the one told.
    try {
      sync_log();
    } catch (const StoreError&) {
    }
    throw;
  }
  sync_log();
  return items.size();
}

void VectorStore::delete_text_documents(std::span<const DeletedRecord> deleted) {
  if (deleted.empty()) return;
  std::unique_lock lock(text_index_lock_);
  if (!text_index_) return;
  text_queued_ = true;
  for (const DeletedRecord& record : deleted) text_index_->delete_document(record.id);
}

std::vector<text::TextSearchResult> VectorStore::search_text(std::string_view query,
                                                             std::size_t k) const {
  std::shared_lock lock(text_index_lock_);
  if (!text_index_) throw StoreError(TEXT_SEARCH_NOT_ENABLED);
  return text_index_->search(query, k);
}

}  // namespace ruvonex::vector::store
