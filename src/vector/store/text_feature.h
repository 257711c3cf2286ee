// The full-text index of a store, one document per record id that has text,
// with what the store's writes queued in it since its last commit. Unlike
// the other features it is keyed by id, not by slot, writes no blob into
// the main file and no log record of its own: the index lives in a folder
// of its own (or in memory), which the text engine keeps durable at each
// commit, and the log holds every text and deletion queued since the last
// commit, with the records they belong to.
//
// Invariants:
// - Every text or text deletion queued since the last commit that
//   succeeded is in the log, or, for what a write without log record
//   queued, in the unlogged slots and deletions; so after a failed commit
//   the store can queue them all again (see VectorStore::commit_text_index).
// - queued() is false only while the index holds, committed, everything
//   queued in it.
//
// Locking: the store holds `lock` exclusive from an insert's checks until
// its text is queued, so that no index appears or goes in between, and
// through a commit until the checkpoint after it has emptied the log, so
// that no text is queued and logged in between. The members below that
// read the index expect the caller to hold `lock` at least shared, those
// that change it exclusive; the events take `lock` themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/types/roaring.h"
#include "src/types/text_engine.h"
#include "src/vector/store/store_feature.h"

namespace ruvonex::vector::store {

// The text that metadata gives a record's document: its member "text"
// when that is a string.
std::optional<std::string_view> metadata_text(const types::JsonValue& metadata);

class TextFeature final : public StoreFeature {
 public:
  // config: the text configuration the store was created with, if any; the
  // store starts without an index all the same (see open).
  explicit TextFeature(std::optional<types::TextSearchConfig> config);

  // A replaced record's document is changed by the insert that replaced it.
  void on_replaced(std::span<const SlotMove> moves) override;
  // The deletions are queued once their log records are written or have
  // failed (on_deletions_logged).
  void on_deleted(std::span<const DeletedRecord> deleted, std::vector<LogWrite>& log) override;
  // Queues the removal of the deleted records' documents; deletions not
  // logged are kept among the unlogged deletions.
  void on_deletions_logged(std::span<const DeletedRecord> deleted, bool logged) override;
  // Renumbers the unlogged slots; the documents are keyed by id and stay.
  void on_compacted(const SlotMap& old_to_new, const RecordStore& records) override;
  // The index lives outside the main file.
  bool has_data() const override;
  void write_blobs(FeatureBlobs& blobs) const override;
  // The opener reopens the index from its folder and gives it the log's
  // texts (open, queue_text, commit); the main file holds nothing of it.
  void restore(FeatureRestore& input) override;

  mutable std::shared_mutex lock;

  // ---- the caller holds lock exclusive ----
  // The creation configuration; set by the opener before the store is
  // shared.
  const std::optional<types::TextSearchConfig>& creation_config() const { return config_; }
  void set_creation_config(std::optional<types::TextSearchConfig> config) { config_ = std::move(config); }
  // Opens the index through the installed opener (text_index_opener.h), on
  // disk in folder or in memory without one, when there is none; its error
  // is thrown and leaves the feature without one.
  void open(const std::optional<std::string>& folder, const types::TextSearchConfig& config);
  // Takes the index away, forgetting what was queued in it; the caller
  // drops it without the store's locks (which joins its threads).
  std::unique_ptr<types::StoreTextIndex> take();
  // Queue a document's text or its removal; the index's refusal is thrown
  // as StoreError. The caller knows there is an index (enabled()).
  void queue_text(std::string_view id, std::string_view text);
  void queue_removal(std::string_view id);
  // A write without log record queued the document of the record at slot
  // (persistent stores only), or a logged write took the slot's document
  // over again.
  void note_unlogged_slot(std::uint32_t slot) { unlogged_slots_.add(slot); }
  void forget_unlogged_slot(std::uint32_t slot) { unlogged_slots_.remove(slot); }
  // After a failed commit: queues again what the unlogged writes gave the
  // documents, from the records as they stand: a live slot's document
  // follows its metadata's text, and a deleted id that has no record now
  // loses its document.
  void requeue_unlogged(const RecordStore& records);
  // Runs a commit whose error is dropped: an index whose commit failed
  // takes no document until a commit has restarted its writer.
  void restart_after_failed_commit();
  // Commits the index. On success nothing is queued or unlogged any more;
  // its error is thrown, and of a persistent store's index remembered
  // (commit_failed) for the next commit to queue everything again first.
  void commit(bool persistent);

  // ---- the caller holds lock, shared at least ----
  bool enabled() const { return index_ != nullptr; }
  // The index as a search engine, or nullptr without one.
  const types::TextEngine* engine() const { return index_.get(); }
  // Throws the index's refusal of a document for id (e.g. an id too long).
  void check_document(std::string_view id) const { index_->check_document(id); }
  // There is an index, and something was queued in it since its last
  // commit.
  bool commit_due() const { return index_ && queued_; }
  bool commit_failed() const { return commit_failed_; }

 private:
  std::optional<types::TextSearchConfig> config_;  // Guarded by lock
  std::unique_ptr<types::StoreTextIndex> index_;   // Guarded by lock
  // Additions or deletions were queued since the last commit (an index is
  // committed when opened). Guarded by lock.
  bool queued_ = false;
  // A commit failed since the last one that succeeded: what was queued for
  // it is lost to the index, though the log holds it. Guarded by lock.
  bool commit_failed_ = false;
  // What a failed commit loses that the log cannot give back, kept until a
  // commit succeeds (persistent stores only): the slots whose documents a
  // batch insert, which writes no log record, queued from their metadata,
  // and the ids whose deletions were queued without their log records (an
  // append or sync that failed). A logged change of one of those slots in
  // place takes it out again. Guarded by lock.
  types::RoaringBitmap unlogged_slots_;
  std::vector<std::string> unlogged_deletions_;
};

}  // namespace ruvonex::vector::store
