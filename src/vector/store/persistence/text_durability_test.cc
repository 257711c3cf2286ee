// Text reaches the database files with its record: the log carries it, the
// open gives it back to the text index, and a checkpoint that empties the
// log commits the text index first.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/base_testing.h"
#include "src/text/install.h"
#include "src/vector/store/persistence/store_open.h"
#include "src/vector/store/text_index_opener.h"

namespace ruvonex::vector::store::persistence::text_durability_test {
namespace {

using base::testing::error_of;
using base::testing::TempDir;
using types::JsonValue;
using Ids = std::vector<std::string>;

std::vector<float> vec(float x) { return {x, 1.0f, 0.5f}; }

VectorStoreOptions with_text() {
  VectorStoreOptions options;
  options.dimensions = 3;
  options.text_search_config = types::TextSearchConfig{};
  return options;
}

Ids found(const VectorStore& store, std::string_view query) {
  Ids ids;
  for (const types::TextSearchResult& hit : store.search_text(query, 10)) ids.push_back(hit.id);
  return ids;
}

class TextDurability : public ::testing::Test {
 protected:
  void SetUp() override { text::install_text_index(); }
  void TearDown() override { text::install_text_index(); }
};

// What each word finds after the operations below: the last text of every
// live record, and nothing of replaced texts or deleted records.
void expect_last_texts(const VectorStore& store, const std::string& where) {
  const struct {
    const char* word;
    Ids ids;
  } expected[] = {
      {"flushed", {}},         // a's text at the flush, replaced since
      {"replaced", {"a"}},     // a's text after the flush
      {"gone", {}},            // b, deleted after the flush
      {"unflushed", {"c"}},    // c, inserted after the flush
      {"dropped", {}},         // d, inserted and deleted after the flush
      {"unset", {}},           // e's text, which a set without text removes
      {"metadata", {"g"}},     // g's metadata text, set without text
      {"revived", {"f"}},      // f, deleted and inserted again
  };
  for (const auto& e : expected) {
    EXPECT_EQ(found(store, e.word), e.ids) << where << ": " << e.word;
  }
}

TEST_F(TextDurability, TheOpenRestoresLoggedTextsAndDeletionsWithoutAFlush) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, with_text());
    store->set_with_text("a", vec(1), "flushed", JsonValue());
    store->set_with_text("b", vec(2), "gone", JsonValue());
    store->set_with_text("e", vec(5), "unset", JsonValue());
    store->set_with_text("f", vec(6), "revived", JsonValue());
    store->flush();
    store->set_with_text("a", vec(1), "replaced", JsonValue());
    store->delete_batch(Ids{"b", "f"});
    store->set_with_text("c", vec(3), "unflushed", JsonValue());
    store->set_with_text("d", vec(4), "dropped", JsonValue());
    store->delete_batch(Ids{"d"});
    store->set("e", vec(7), JsonValue());
    store->set("g", vec(8), JsonValue(JsonValue::Object{{"text", "metadata words"}}));
    store->set_with_text("f", vec(6), "revived", JsonValue());
    // Dropped without a flush: only the log holds what came after it.
  }
  for (const char* where : {"first open", "second open"}) {
    auto store = open(path);
    EXPECT_GT(store->info().wal_entries, 0u) << where;
    expect_last_texts(*store, where);
    EXPECT_FALSE(store->contains("b"));
    EXPECT_EQ(store->get("e")->first, vec(7));
  }
  {
    auto store = open(path);
    store->flush();
    EXPECT_EQ(store->info().wal_entries, 0u);
  }
  expect_last_texts(*open(path), "after a flush");
}

// The log's texts outlive a text index folder removed behind the store's
// back: the open starts a new index with them rather than drop them.
TEST_F(TextDurability, LoggedTextsWithoutTheIndexFolderGetANewIndex) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, with_text());
    store->set_with_text("a", vec(1), "survivor", JsonValue());
  }
  std::filesystem::remove_all(text_index_folder(path));
  auto store = open(path);
  ASSERT_TRUE(store->has_text_search());
  EXPECT_EQ(found(*store, "survivor"), Ids{"a"});
}

// A text the log could not hold is refused before anything is stored or
// queued: logged, it would be skipped at replay and the text lost.
TEST_F(TextDurability, TextsTheLogCannotHoldAreRefusedBeforeAnythingChanges) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto store = open_with_options(path, with_text());
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"too long", std::string(67108865, 'x'), "Text length 67108865 exceeds maximum 67108864"},
      {"not utf-8", "ab\xC3\x28", "invalid utf-8 sequence in text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<StoreError>([&] { store->set_with_text("a", vec(1), c.text, JsonValue()); }),
              c.message)
        << c.name;
    EXPECT_EQ(store->len(), 0u) << c.name;
    EXPECT_EQ(store->info().wal_entries, 0u) << c.name;
  }
  store->flush();
  EXPECT_EQ(found(*store, "ab"), Ids{});
}

// A text index that keeps its documents in a map, notes how long the log
// was at each commit, and fails its commits on request.
class RecordingIndex : public types::StoreTextIndex {
 public:
  struct Shared {
    bool fail_commit = false;
    std::string wal_path;
    std::vector<std::uintmax_t> log_bytes_at_commit;
    std::map<std::string, std::string> committed;
  };
  explicit RecordingIndex(Shared* shared) : shared_(shared), queued_(shared->committed) {}

  void index_document(std::string_view id, std::string_view text) override {
    queued_[std::string(id)] = text;
  }
  void delete_document(std::string_view id) override { queued_.erase(std::string(id)); }
  void commit() override {
    shared_->log_bytes_at_commit.push_back(std::filesystem::file_size(shared_->wal_path));
    if (shared_->fail_commit) {
      // As the engine's writer does: what the failed commit was to take is gone.
      queued_ = shared_->committed;
      throw StoreError("commit refused");
    }
    shared_->committed = queued_;
  }
  std::vector<types::TextSearchResult> search(std::string_view query, std::size_t) const override {
    std::vector<types::TextSearchResult> out;
    for (const auto& [id, text] : shared_->committed) {
      if (text == query) out.push_back({id, 1.0f});
    }
    return out;
  }

 private:
  Shared* shared_;
  std::map<std::string, std::string> queued_;
};

// A failed commit loses what it was to take, as the engine's writer does;
// the log keeps it, and the next checkpoint queues it again before the
// commit that lets the log go.
TEST_F(TextDurability, ACheckpointCommitsTheTextFirstAndAFailedCommitKeepsTheLog) {
  TempDir dir;
  const std::string path = dir.file("db");
  RecordingIndex::Shared shared;
  shared.wal_path = path + ".wal";
  set_text_index_opener([&](const std::optional<std::string>&, const types::TextSearchConfig&) {
    return std::make_unique<RecordingIndex>(&shared);
  });
  auto store = open_with_options(path, with_text());
  store->set_with_text("a", vec(1), "one", JsonValue());
  store->set_with_text("b", vec(2), "two", JsonValue());
  const std::uint64_t logged = store->info().wal_entries;
  ASSERT_EQ(logged, 2u);

  // Both checkpoints that empty the log: the flush, and the log-size
  // checkpoint (with a vector file, from the second one on).
  const struct {
    const char* name;
    void (VectorStore::*run)();
  } checkpoints[] = {
      {"flush", &VectorStore::flush},
      {"log-size checkpoint", &VectorStore::checkpoint_wal_locked},
  };
  for (const auto& c : checkpoints) {
    store->set_with_text("a", vec(1), std::string("one ") + c.name, JsonValue());
    const std::uint64_t before = store->info().wal_entries;
    shared.fail_commit = true;
    EXPECT_EQ(error_of<StoreError>([&] { ((*store).*c.run)(); }), "commit refused") << c.name;
    EXPECT_EQ(store->info().wal_entries, before) << c.name << ": the log must be kept";
    EXPECT_EQ(found(*store, std::string("one ") + c.name), Ids{}) << c.name;

    shared.fail_commit = false;
    shared.log_bytes_at_commit.clear();
    ((*store).*c.run)();
    EXPECT_EQ(store->info().wal_entries, 0u) << c.name;
    ASSERT_FALSE(shared.log_bytes_at_commit.empty()) << c.name;
    for (const std::uintmax_t bytes : shared.log_bytes_at_commit) {
      EXPECT_GT(bytes, 0u) << c.name << ": committed after the log emptied";
    }
    EXPECT_EQ(found(*store, std::string("one ") + c.name), Ids{"a"}) << c.name;
  }
}

// A batch insert writes no log record: the documents it queues from its
// records' metadata, which a failed commit loses with the rest of the
// queue, are queued again from the records at the next commit, and the
// writes logged after the batch still decide the documents they change.
TEST_F(TextDurability, TextsOfABatchSurviveAFailedCommit) {
  TempDir dir;
  const std::string path = dir.file("db");
  RecordingIndex::Shared shared;
  shared.wal_path = path + ".wal";
  set_text_index_opener([&](const std::optional<std::string>&, const types::TextSearchConfig&) {
    return std::make_unique<RecordingIndex>(&shared);
  });
  auto store = open_with_options(path, with_text());
  store->set_with_text("logged", vec(1), "first", JsonValue());
  store->set_with_text("replaced", vec(2), "old", JsonValue());
  std::vector<BatchItem> items = {
      {"batch1", vec(3), JsonValue::parse(R"({"text": "alpha"})")},
      {"batch2", vec(4), JsonValue::parse(R"({"text": "beta"})")},
      {"replaced", vec(5), JsonValue::parse(R"({"n": 1})")},
      {"updated", vec(6), JsonValue::parse(R"({"text": "stale"})")},
      {"later", vec(7), JsonValue::parse(R"({"text": "early"})")},
      {"gone", vec(8), JsonValue::parse(R"({"text": "leaving"})")},
  };
  store->set_batch(std::move(items));
  // Logged after the batch: an update in place, a replacement, a deletion.
  store->update("updated", std::nullopt, JsonValue::parse(R"({"text": "fresh"})"));
  store->set_with_text("later", vec(7), "late", JsonValue());
  const std::vector<std::string> gone = {"gone"};
  store->delete_batch(gone);

  shared.fail_commit = true;
  EXPECT_EQ(error_of<StoreError>([&] { store->flush(); }), "commit refused");
  shared.fail_commit = false;
  // The flush compacts too (a third of the slots are tombstones), before
  // its commit; the failed one above compacted already.
  store->flush();
  const struct {
    const char* word;
    Ids ids;
  } expected[] = {
      {"first", {"logged"}},
      {"old", {}},
      {"alpha", {"batch1"}},
      {"beta", {"batch2"}},
      {"stale", {}},
      {"fresh", {"updated"}},
      {"early", {}},
      {"late", {"later"}},
      {"leaving", {}},
  };
  for (const auto& e : expected) EXPECT_EQ(found(*store, e.word), e.ids) << e.word;
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence::text_durability_test
