// Full-text operations of VectorStore: enabling the text index, inserting a
// record with its text (or a list of records, the log synced once), keeping
// a record's text document in step with its metadata for the writes that
// give no text, and searching the committed text.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "src/vector/store/text_index_opener.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store {
namespace {

constexpr const char* TEXT_SEARCH_NOT_ENABLED =
    "Text search not enabled. Call enable_text_search() first.";

}  // namespace

void VectorStore::enable_text_search_with_config(std::optional<types::TextSearchConfig> config) {
  // Opened under the lock, so that two callers never open the same folder
  // twice (the second writer would find it locked).
  std::unique_lock lock(text_.lock);
  if (text_.enabled()) return;
  if (!config) config = text_.creation_config();
  const std::optional<std::string>& path = durability_.path();
  text_.open(path ? std::optional<std::string>(text_index_folder(*path)) : std::nullopt,
             config.value_or(types::TextSearchConfig{}));
}

bool VectorStore::has_text_search() const {
  std::shared_lock lock(text_.lock);
  return text_.enabled();
}

void VectorStore::drop_text_index() {
  std::unique_ptr<types::StoreTextIndex> dropped;
  {
    std::unique_lock write(write_lock_);
    std::unique_lock lock(text_.lock);
    dropped = text_.take();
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
  checkpoint_if_wal_full(write);
  return slot;
}

std::uint32_t VectorStore::insert_with_text(std::string_view id, std::vector<float> vector,
                                            std::string_view text, types::JsonValue metadata,
                                            LogSync sync) {
  std::unique_lock lock(text_.lock);
  if (!text_.enabled()) throw StoreError(TEXT_SEARCH_NOT_ENABLED);
  // Everything the insert would refuse is refused before anything is
  // logged or queued: a queued document cannot be taken back, and the next
  // commit would make it searchable without its record.
  const std::string metadata_json = check_insertable(id, vector, metadata, text);
  text_.check_document(id);
  // The text is logged with the record: one log record, which the replay
  // at open gives back to the text index. It is queued once logged.
  return insert_checked(id, std::move(vector), std::move(metadata), metadata_json, text, sync);
}

std::uint32_t VectorStore::insert_following_text(std::string_view id, std::vector<float> vector,
                                                 types::JsonValue metadata) {
  {
    // Held shared through the insert, so that no text index appears
    // meanwhile that would miss this record's text.
    std::shared_lock lock(text_.lock);
    if (!text_.enabled()) {
      const std::string metadata_json = check_insertable(id, vector, metadata);
      return insert_checked(id, std::move(vector), std::move(metadata), metadata_json);
    }
  }
  // The index stays: dropping it takes write_lock exclusive.
  if (const std::optional<std::string_view> text = metadata_text(metadata)) {
    const std::string copy(*text);
    return insert_with_text(id, std::move(vector), copy, std::move(metadata), LogSync::Now);
  }
  std::unique_lock lock(text_.lock);
  const std::string metadata_json = check_insertable(id, vector, metadata);
  // The replaced record's document is removed once the record is logged.
  return insert_checked(id, std::move(vector), std::move(metadata), metadata_json, std::nullopt, LogSync::Now,
                        ReplacedText::Remove);
}

template <typename Item>
std::vector<VectorStore::TextFollowUp> VectorStore::text_follow_ups(
    const std::vector<Item>& items) const {
  std::vector<TextFollowUp> out;
  std::shared_lock lock(text_.lock);
  if (!text_.enabled()) return out;
  // Ids given a text earlier in the batch: a later item without text takes
  // it away again, also when the id is new.
  std::unordered_set<std::string_view> given;
  for (const Item& item : items) {
    const std::optional<std::string_view> text = metadata_text(item.metadata);
    if (text) {
      out.push_back({item.id, std::string(*text)});
      given.insert(item.id);
    } else if (given.contains(item.id) || records_.get_slot(item.id)) {
      out.push_back({item.id, std::nullopt});
    }
  }
  return out;
}

template std::vector<VectorStore::TextFollowUp> VectorStore::text_follow_ups(
    const std::vector<BatchItem>& items) const;
template std::vector<VectorStore::TextFollowUp> VectorStore::text_follow_ups(
    const std::vector<BorrowedBatchItem>& items) const;

void VectorStore::apply_text_follow_ups(std::span<const TextFollowUp> follow_ups) {
  if (follow_ups.empty()) return;
  std::unique_lock lock(text_.lock);
  if (!text_.enabled()) return;
  // In batch order: of a repeated id the last item decides.
  for (const TextFollowUp& follow_up : follow_ups) {
    if (follow_up.text) {
      text_.queue_text(follow_up.id, *follow_up.text);
    } else {
      text_.queue_removal(follow_up.id);
    }
    // No log record holds what was queued: should a commit fail before one
    // succeeds, the documents come from the records again.
    if (durability_.is_persistent()) {
      if (const std::optional<std::uint32_t> slot = records_.get_slot(follow_up.id)) {
        text_.note_unlogged_slot(*slot);
      }
    }
  }
}

std::size_t VectorStore::checked_prefix(std::span<const TextBatchItem> items, std::vector<std::string>& metadata_json,
                                        std::exception_ptr& refusal) const {
  // What the single inserts would find before each item: the first insert
  // into an empty store fixes the dimension (a length 0 does not) and
  // creates the engine, whose length every later vector must have.
  std::optional<std::size_t> engine_dims = engine_holder_.dimensions();
  std::optional<std::size_t> fixed_here;
  const bool store_fixed = records_.dimensions() != 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TextBatchItem& item = items[i];
    try {
      if (item.text && !text_.enabled()) throw StoreError(TEXT_SEARCH_NOT_ENABLED);
      metadata_json.push_back(check_insertable(item.id, item.vector, item.metadata, item.text));
      if (item.text) text_.check_document(item.id);
      const std::size_t n = item.vector.size();
      if (fixed_here && n != *fixed_here) {
        throw StoreError("Vector dimension mismatch: store expects " + std::to_string(*fixed_here) +
                         ", got " + std::to_string(n));
      }
      if (engine_dims && *engine_dims != n) {
        throw engine_dimension_refusal(*engine_dims, n);
      }
      if (!engine_dims) engine_dims = n;
      if (!store_fixed && !fixed_here && n != 0) fixed_here = n;
    } catch (...) {
      refusal = std::current_exception();
      return i;
    }
  }
  return items.size();
}

std::size_t VectorStore::set_items(std::span<TextBatchItem> items) {
  const ChangeNote change = note_change();
  std::shared_lock write(write_lock_);
  if (items.empty()) return 0;
  std::exception_ptr refusal;
  std::exception_ptr apply_error;
  std::uint64_t sync_ticket = 0;
  bool sync_requested = false;
  std::optional<StoreError> log_error;
  std::size_t taken = 0;
  {
    // Held, as by set_with_text, from the checks through the text queue.
    std::unique_lock lock(text_.lock);
    // An item without text takes its metadata's, as set() does.
    if (text_.enabled()) {
      for (TextBatchItem& item : items) {
        if (item.text) continue;
        if (const std::optional<std::string_view> text = metadata_text(item.metadata)) {
          item.text.emplace(*text);
        }
      }
    }
    // Each item's metadata as JSON text, for the checks and the log alike.
    std::vector<std::string> metadata_json;
    metadata_json.reserve(items.size());
    taken = checked_prefix(items, metadata_json, refusal);
    if (taken == 0) std::rethrow_exception(refusal);

    // The items are logged first, in list order: an append that fails cuts
    // the list there, as a refusal does, and the items it cuts change
    // nothing.
    if (durability_.is_persistent()) {
      std::size_t logged = 0;
      try {
        // The sync runs while the items are applied.
        sync_ticket = durability_.log_inserts(
            taken,
            [&](std::size_t i) {
              const TextBatchItem& item = items[i];
              return LoggedInsert{item.id, item.vector, metadata_json[i],
                                  item.text ? std::optional<std::string_view>(*item.text) : std::nullopt};
            },
            logged);
        sync_requested = logged != 0;
      } catch (const StoreError& e) {
        log_error.emplace(e);
        taken = logged;
      }
    }
    // Then the texts, in list order (a repeated id ends with its last
    // text). Unlogged, one the text index refuses cuts the list there;
    // logged, the items are durable and stored all the same, their texts
    // restored by the replay at open, and the index that refused fails its
    // next commit.
    for (std::size_t i = 0; i < taken; ++i) {
      if (!items[i].text) {
        // A replaced record's text leaves with it, as does one an earlier
        // item of the list gave the id; the replay of an item logged
        // without text removes it likewise.
        if (text_.enabled()) text_.queue_removal(items[i].id);
        continue;
      }
      try {
        text_.queue_text(items[i].id, *items[i].text);
      } catch (const StoreError&) {
        if (durability_.is_persistent()) continue;
        refusal = std::current_exception();
        taken = i;
      }
    }

    try {
      // Records stored while the store had no engine are indexed by its
      // first build, which the batch insert runs over every live record.
      const bool first_build_owed = !has_engine() && records_.len() != 0;
      if (taken >= TEXT_LIST_SEGMENT_MIN_ITEMS || first_build_owed) {
        std::vector<BatchItem> batch;
        batch.reserve(taken);
        for (std::size_t i = 0; i < taken; ++i) {
          batch.push_back({items[i].id, items[i].vector, items[i].metadata});
        }
        insert_batch(std::move(batch));
      } else {
        // Into the mutable segment, as the single inserts would put them.
        for (std::size_t i = 0; i < taken; ++i) {
          const TextBatchItem& item = items[i];
          ensure_segments_initialized(item.vector.size());
          const std::lock_guard same_id(id_write_lock(item.id));
          apply_insert(item.id, item.vector, item.metadata);
        }
      }
      check_memory_pressure();
    } catch (...) {
      apply_error = std::current_exception();
    }
  }
  // The records logged so far are durable before any error reaches the
  // caller; the first error is the one told.
  if (taken != 0) {
    try {
      if (sync_requested) {
        durability_.wait_synced(sync_ticket);
      } else {
        durability_.sync();
      }
    } catch (const StoreError& e) {
      if (!log_error) log_error = e;
    }
    // After the text index lock is released: the checkpoint may commit it.
    checkpoint_if_wal_full(write);
  }
  if (log_error) throw *log_error;
  if (apply_error) std::rethrow_exception(apply_error);
  if (refusal) std::rethrow_exception(refusal);
  return taken;
}

std::vector<types::TextSearchResult> VectorStore::search_text(std::string_view query, std::size_t k) const {
  std::shared_lock lock(text_.lock);
  if (!text_.enabled()) throw StoreError(TEXT_SEARCH_NOT_ENABLED);
  return text_.engine()->search(query, k);
}

}  // namespace ruvonex::vector::store
