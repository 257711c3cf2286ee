/*
 * Tests the text feature without a whole store, over a fake index that writes down the changes and
 * commits it receives and can be told to fail its commits. The fixture installs an opener that
 * builds this fake, so `open` reaches it by the normal path. The list of calls lives in the
 * fixture, where it can be read although the feature owns the index. The tests take and release
 * the feature's lock by hand, as its caller must.
 */
#include "src/vector/store/text_feature.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/text/install.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/text_index_opener.h"

namespace ruvonex::vector::store::text_feature_test {
namespace {

using types::JsonValue;

// A text index that lists what it is given and fails its commits while
// told to.
class ListingIndex final : public types::StoreTextIndex {
 public:
  struct Shared {
    std::vector<std::string> calls;
    bool fail_commits = false;
  };
  explicit ListingIndex(Shared* shared) : shared_(shared) {}

  std::vector<types::TextSearchResult> search(std::string_view, std::size_t) const override { return {}; }
  void index_document(std::string_view id, std::string_view text) override {
    shared_->calls.push_back("index " + std::string(id) + " " + std::string(text));
  }
  void delete_document(std::string_view id) override { shared_->calls.push_back("delete " + std::string(id)); }
  void commit() override {
    // Throws before the call is listed, so only commits that succeeded appear in `calls`.
    if (shared_->fail_commits) throw StoreError("commit failed");
    shared_->calls.push_back("commit");
  }

 private:
  Shared* shared_;
};

class TextFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_text_index_opener([this](const std::optional<std::string>&, const types::TextSearchConfig&) {
      return std::make_unique<ListingIndex>(&shared_);
    });
  }
  // The opener captured `this` and is process-wide, so it must be replaced before the fixture is
  // destroyed.
  void TearDown() override { text::install_text_index(); }

  ListingIndex::Shared shared_;
};

JsonValue with_text(const char* text) {
  JsonValue::Object object;
  object.emplace("text", JsonValue(text));
  return JsonValue(std::move(object));
}

// What a failed commit loses that no log record holds (a batch's documents
// and deletions whose log write failed) comes back from the records, at the
// slots a compaction gave them, and a commit that succeeds forgets it.
TEST_F(TextFeatureTest, AfterAFailedCommitTheUnloggedDocumentsComeBackFromTheRecords) {
  TextFeature feature(std::nullopt);
  // Declared after `feature`, so it unlocks before the mutex inside the feature is destroyed.
  std::unique_lock lock(feature.lock);
  feature.open(std::nullopt, types::TextSearchConfig{});
  ASSERT_TRUE(feature.enabled());
  EXPECT_FALSE(feature.commit_due()) << "an index is committed when opened";

  RecordStore records;
  records.set_dimensions(1);
  records.set("gone", {1.0f}, JsonValue::empty_object());
  records.set("kept", {2.0f}, with_text("old"));
  const std::uint32_t batch_slot = records.set("batch", {3.0f}, with_text("from batch"));
  // "gone", "kept" and "batch" take slots 0, 1 and 2; deleting "gone" lets compaction move "batch"
  // from 2 to 1, which the noted slot has to follow.
  ASSERT_EQ(batch_slot, 2u);
  feature.queue_text("batch", "from batch");
  feature.note_unlogged_slot(batch_slot);

  const std::uint32_t gone = *records.delete_id("gone");
  const std::vector<DeletedRecord> deleted = {{"gone", gone}};
  lock.unlock();  // the events take the lock themselves
  feature.on_deletions_logged(deleted, false);
  const SlotMap old_to_new = records.compact();
  ASSERT_EQ(old_to_new.at(batch_slot), 1u);
  feature.on_compacted(old_to_new, records);
  lock.lock();
  EXPECT_TRUE(feature.commit_due());

  shared_.fail_commits = true;
  EXPECT_THROW(feature.commit(true), StoreError);
  EXPECT_TRUE(feature.commit_failed());
  EXPECT_TRUE(feature.commit_due()) << "the queued work stays marked";

  shared_.calls.clear();
  feature.requeue_unlogged(records);
  // Deletions are queued before slots. Had the noted slot stayed 2, "batch" would no longer be
  // found there and its line would be missing.
  EXPECT_EQ(shared_.calls, (std::vector<std::string>{"delete gone", "index batch from batch"}));

  shared_.fail_commits = false;
  feature.commit(true);
  EXPECT_FALSE(feature.commit_failed());
  EXPECT_FALSE(feature.commit_due());
  shared_.calls.clear();
  // The records are the same as before, so an empty list can only mean that the commit cleared
  // both unlogged sets.
  feature.requeue_unlogged(records);
  EXPECT_TRUE(shared_.calls.empty());
}

// An in-memory store's failed commit has no log to queue again from.
TEST_F(TextFeatureTest, OnlyAPersistentStoresFailedCommitIsRemembered) {
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    TextFeature feature(std::nullopt);
    std::unique_lock lock(feature.lock);
    feature.open(std::nullopt, types::TextSearchConfig{});
    feature.queue_removal("a");
    shared_.fail_commits = true;
    EXPECT_THROW(feature.commit(persistent), StoreError);
    EXPECT_EQ(feature.commit_failed(), persistent);
    // `shared_` outlives the loop round, so the failure switch is reset for the next one.
    shared_.fail_commits = false;
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::text_feature_test
