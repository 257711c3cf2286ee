/*
 * Keeps a store's text index in step with its records and remembers what a failed commit would
 * lose. Queueing passes straight to the index and sets `queued_`; `commit` clears that mark
 * together with the unlogged sets only after the index has committed. When the commit throws, the
 * sets survive, and `requeue_unlogged` rebuilds those documents from the records. A compaction in
 * between must renumber the slots, since the set holds slot numbers while the index knows only
 * ids.
 */
#include "src/vector/store/text_feature.h"

#include <mutex>
#include <utility>

#include "src/vector/error/store_error.h"
#include "src/vector/store/text_index_opener.h"

namespace ruvonex::vector::store {

// The returned view borrows the string inside `metadata`, so it is valid only while that value
// lives unchanged.
std::optional<std::string_view> metadata_text(const types::JsonValue& metadata) {
  const types::JsonValue* member = metadata.find("text");
  const std::string* text = member == nullptr ? nullptr : member->if_string();
  return text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
}

TextFeature::TextFeature(std::optional<types::TextSearchConfig> config) : config_(std::move(config)) {}

void TextFeature::on_replaced(std::span<const SlotMove>) {}

void TextFeature::on_deleted(std::span<const DeletedRecord>, std::vector<LogWrite>&) {}

void TextFeature::on_deletions_logged(std::span<const DeletedRecord> deleted, bool logged) {
  if (deleted.empty()) return;
  std::unique_lock write(lock);
  if (!index_) return;
  queued_ = true;
  for (const DeletedRecord& record : deleted) {
    index_->delete_document(record.id);
    // Only a persistent store's log can fail.
    if (!logged) unlogged_deletions_.emplace_back(record.id);
  }
}

void TextFeature::on_compacted(const SlotMap& old_to_new, const RecordStore&) {
  std::unique_lock write(lock);
  if (unlogged_slots_.isEmpty()) return;
  // Built apart from the old set because old and new numbers overlap: with 1 -> 0 and 2 -> 1,
  // editing in place could renumber a slot twice.
  types::RoaringBitmap renumbered;
  for (const std::uint32_t slot : unlogged_slots_) {
    const auto moved = old_to_new.find(slot);
    if (moved != old_to_new.end()) renumbered.add(moved->second);
  }
  unlogged_slots_ = std::move(renumbered);
}

bool TextFeature::has_data() const { return false; }

void TextFeature::write_blobs(FeatureBlobs&) const {}

void TextFeature::restore(FeatureRestore&) {}

void TextFeature::open(const std::optional<std::string>& folder, const types::TextSearchConfig& config) {
  if (index_) return;
  index_ = open_text_index(folder, config);
}

std::unique_ptr<types::StoreTextIndex> TextFeature::take() {
  queued_ = false;
  unlogged_slots_ = types::RoaringBitmap();
  unlogged_deletions_.clear();
  return std::move(index_);
}

void TextFeature::queue_text(std::string_view id, std::string_view text) {
  queued_ = true;
  index_->index_document(id, text);
}

void TextFeature::queue_removal(std::string_view id) {
  queued_ = true;
  index_->delete_document(id);
}

void TextFeature::requeue_unlogged(const RecordStore& records) {
  for (const std::string& id : unlogged_deletions_) {
    // An id that was inserted again has a record, whose document must not be removed.
    if (!records.get_slot(id)) index_->delete_document(id);
  }
  for (const std::uint32_t slot : unlogged_slots_) {
    // A slot deleted since was replaced or deleted by a later write, which
    // queued (and logged, or noted here) its own change of the document.
    const auto fields = records.get_result_fields_by_slot(slot);
    if (!fields) continue;
    const std::optional<std::string_view> text = fields->second ? metadata_text(*fields->second) : std::nullopt;
    try {
      if (text) {
        index_->index_document(fields->first, *text);
      } else {
        index_->delete_document(fields->first);
      }
    } catch (const StoreError&) {
      // An id the index refuses: the batch's own queueing refused it too.
    }
  }
}

void TextFeature::restart_after_failed_commit() {
  // Calls the index directly, so even a success leaves `queued_`, `commit_failed_` and the
  // unlogged sets as they were: the lost changes still have to be queued again.
  try {
    index_->commit();
  } catch (const StoreError&) {
  }
}

void TextFeature::commit(bool persistent) {
  try {
    index_->commit();
  } catch (...) {
    commit_failed_ = persistent;
    throw;
  }
  commit_failed_ = false;
  queued_ = false;
  unlogged_slots_ = types::RoaringBitmap();
  unlogged_deletions_.clear();
}

}  // namespace ruvonex::vector::store
