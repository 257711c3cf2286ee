// The store's text operations against a real text index: enabling, inserting
// with text, searching committed text, and how deletes, replacements,
// compaction, flushes and reopening reach the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/base_testing.h"
#include "src/text/install.h"
#include "src/text/search/hybrid_search.h"
#include "src/text/text_index.h"
#include "src/vector/store/backend_testing.h"
#include "src/vector/store/persistence/store_open.h"
#include "src/vector/store/text_index_opener.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::text_ops_test {
namespace {

using base::testing::error_of;
using base::testing::TempDir;
using types::JsonValue;

constexpr const char* NOT_ENABLED = "Text search not enabled. Call enable_text_search() first.";

class TextOps : public ::testing::Test {
 protected:
  void SetUp() override { text::install_text_index(); }
};

std::vector<float> vec(float x) { return {x, 1.0f, 0.5f}; }

VectorStoreOptions dims3() {
  VectorStoreOptions options;
  options.dimensions = 3;
  return options;
}

// The ids search_text returns for the query, in order.
std::vector<std::string> found(const VectorStore& store, std::string_view query,
                               std::size_t k = 10) {
  std::vector<std::string> ids;
  for (const types::TextSearchResult& hit : store.search_text(query, k)) ids.push_back(hit.id);
  return ids;
}

using Ids = std::vector<std::string>;

// The database at path, created with a text index of the default budget.
std::unique_ptr<VectorStore> open_with_text(const std::string& path) {
  VectorStoreOptions options = dims3();
  options.text_search_config = types::TextSearchConfig{};
  return persistence::open_with_options(path, options);
}

std::string numbered(const char* prefix, std::uint64_t i) {
  std::string id = prefix;
  id += std::to_string(i);
  return id;
}

TEST_F(TextOps, WithoutTextIndexTheOperationsRefuseAndStoreNothing) {
  VectorStore store(dims3());
  EXPECT_FALSE(store.has_text_search());
  EXPECT_EQ(error_of<StoreError>([&] { store.set_with_text("a", vec(1), "apple", JsonValue()); }),
            NOT_ENABLED);
  EXPECT_EQ(error_of<StoreError>([&] { store.search_text("apple", 5); }), NOT_ENABLED);
  EXPECT_EQ(store.len(), 0u);
  // Flushes and deletes without a text index skip the text work.
  store.set("b", vec(2), JsonValue());
  store.flush();
  EXPECT_EQ(store.delete_batch(std::vector<std::string>{"b"}), 1u);
}

TEST_F(TextOps, ABudgetBelowTheThreadMinimumLeavesTheStoreWithoutIndex) {
  VectorStore store(dims3());
  EXPECT_NE(error_of<StoreError>([&] { store.enable_text_search_with_config(types::TextSearchConfig{10}); }),
            "(no error)");
  EXPECT_FALSE(store.has_text_search());
  EXPECT_EQ(error_of<StoreError>([&] { store.search_text("x", 1); }), NOT_ENABLED);
  // A budget whose byte count overflows is refused the same way.
  const types::TextSearchConfig huge{std::numeric_limits<std::size_t>::max()};
  EXPECT_NE(error_of<StoreError>([&] { store.enable_text_search_with_config(huge); }),
            "(no error)");
  EXPECT_FALSE(store.has_text_search());
}

TEST_F(TextOps, TextIsSearchableAfterTheFlushAndFollowsReplacesAndDeletes) {
  VectorStore store(dims3());
  store.enable_text_search();
  // Enabling again, with another budget, keeps the index and what it queued.
  store.set_with_text("a", vec(1), "red apple", JsonValue::parse(R"({"kind": "fruit"})"));
  store.enable_text_search_with_config(types::TextSearchConfig{20});
  store.set_with_text("b", vec(2), "green apple", JsonValue::parse(R"({"kind": "fruit"})"));
  store.set_with_text("c", vec(3), "red car", JsonValue::parse(R"({"kind": "car"})"));
  store.set_with_text("d", vec(4), "blue boat", JsonValue());
  EXPECT_EQ(found(store, "apple"), Ids{});  // nothing committed yet
  store.flush();
  EXPECT_EQ(store.len(), 4u);
  EXPECT_EQ(found(store, "apple").size(), 2u);
  EXPECT_EQ(found(store, "red").size(), 2u);
  EXPECT_EQ(found(store, "   "), Ids{});

  // Replacing a record replaces its text; deletes by id and by filter
  // remove it; an unknown id changes nothing.
  store.set_with_text("a", vec(5), "yellow banana", JsonValue());
  const std::vector<std::string> doomed{"b", "nobody"};
  EXPECT_EQ(store.delete_batch(doomed), 1u);
  EXPECT_EQ(store.delete_by_filter(MetadataFilter::Eq{"kind", "car"}), 1u);
  store.flush();
  EXPECT_EQ(found(store, "apple"), Ids{});
  EXPECT_EQ(found(store, "red"), Ids{});
  EXPECT_EQ(found(store, "banana"), Ids{"a"});
  EXPECT_EQ(found(store, "boat"), Ids{"d"});
  EXPECT_EQ(store.get("a")->first, vec(5));
}

TEST_F(TextOps, CompactionChangesNoTextResult) {
  VectorStore store(dims3());
  store.enable_text_search();
  for (int i = 0; i < 20; ++i) {
    store.set_with_text(numbered("r", i), vec(static_cast<float>(i)),
                        i % 2 == 0 ? "even word" : "odd word", JsonValue());
  }
  std::vector<std::string> gone;
  // Few enough that the flush does not compact on its own.
  for (int i = 0; i < 4; ++i) gone.push_back(numbered("r", i));
  store.delete_batch(gone);
  store.flush();
  const std::vector<types::TextSearchResult> before = store.search_text("even odd word", 20);
  ASSERT_EQ(before.size(), 16u);
  EXPECT_GT(store.compact(), 0u);
  store.flush();
  const std::vector<types::TextSearchResult> after = store.search_text("even odd word", 20);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].score, before[i].score);
  }
}

// A record the insert would refuse is refused before its text is queued:
// no later flush makes the text searchable, and the record is not stored.
TEST_F(TextOps, ARefusedRecordQueuesNoText) {
  VectorStoreOptions cosine = dims3();
  cosine.metric = types::Metric::Cosine;
  VectorStore store(cosine);
  store.enable_text_search();
  store.set_with_text("keep", vec(1), "original words", JsonValue());
  struct Case {
    const char* name;
    std::string id;
    std::vector<float> vector;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"short vector", "new", {1.0f, 2.0f}},
      {"NaN", "new", {nan, 1.0f, 1.0f}},
      {"infinity", "keep", {std::numeric_limits<float>::infinity(), 1.0f, 1.0f}},
      {"id beyond the term limit", std::string(70'000, 'x'), vec(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(error_of<StoreError>(
                  [&] { store.set_with_text(c.id, c.vector, "poisoned", JsonValue()); }),
              "(no error)");
  }
  store.flush();
  EXPECT_EQ(found(store, "poisoned"), Ids{});
  EXPECT_EQ(found(store, "original"), Ids{"keep"});
  EXPECT_EQ(store.len(), 1u);
  EXPECT_EQ(store.get("keep")->first, vec(1));
}

TEST_F(TextOps, AnInMemoryStoreBuiltWithATextConfigHasItsIndex) {
  VectorStoreOptions options = dims3();
  options.text_search_config = types::TextSearchConfig{16};
  VectorStore store(options);
  EXPECT_TRUE(store.has_text_search());
  store.set_with_text("a", vec(1), "hello", JsonValue());
  store.flush();
  EXPECT_EQ(found(store, "hello"), Ids{"a"});

  options.text_search_config = types::TextSearchConfig{1};
  EXPECT_THROW(VectorStore{options}, StoreError);
}

TEST_F(TextOps, WithoutAnInstalledOpenerEnablingFailsClearly) {
  set_text_index_opener(nullptr);
  VectorStore store(dims3());
  EXPECT_EQ(error_of<StoreError>([&] { store.enable_text_search(); }),
            "Text search is not available: no text index opener is installed");
  EXPECT_FALSE(store.has_text_search());
  text::install_text_index();
}

TEST_F(TextOps, TheTextIndexFolderSitsInsideThePathOrBesideAMainFile) {
  EXPECT_EQ(text_index_folder("/d/db"), "/d/db/text_index");
  EXPECT_EQ(text_index_folder("/d/db.ruvo"), "/d/db.ruvo.text_index");
  EXPECT_EQ(text_index_folder("/d/.ruvo"), "/d/.ruvo/text_index");
}

// Searches run beside one thread of mutations (inserts with text, deletes,
// flushes). None waits for ever on another, and afterwards the index holds
// exactly the live records' last texts.
TEST_F(TextOps, SearchesBesideInsertsDeletesAndFlushesKeepTheIndexExact) {
  VectorStore store(dims3());
  store.enable_text_search();
  std::atomic<bool> done{false};
  std::map<std::string, std::string> live;  // the model: id -> last text
  // A flush may compact, which renumbers slots: like the database object,
  // the test keeps searches away from it, and only from it. The readers pass
  // a turnstile that the flushing writer holds while it waits, as a shared
  // mutex may let two readers that take turns hold it forever.
  std::shared_mutex compaction;
  std::mutex turnstile;
  std::thread writer([&] {
    for (int i = 0; i < 600; ++i) {
      const std::string id = numbered("r", i % 150);
      const std::string text = numbered("w", i);
      store.set_with_text(id, vec(static_cast<float>(i % 17)), text,
                          JsonValue::parse(R"({"n": 1})"));
      live[id] = text;
      if (i % 10 == 9) {
        const std::string gone = numbered("r", (i * 7) % 150);
        if (store.delete_batch(std::vector<std::string>{gone}) == 1) live.erase(gone);
      }
      if (i % 50 == 49) {
        std::unique_lock entry(turnstile);
        std::unique_lock lock(compaction);
        entry.unlock();
        store.flush();
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        { std::lock_guard pass(turnstile); }
        std::shared_lock lock(compaction);
        store.search_text("w1 w2 w3", 5);
        text::search::search_hybrid(store, vec(3), "w4 w5", 5, nullptr, std::nullopt, std::nullopt);
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  store.flush();
  for (int i = 0; i < 600; ++i) {
    const std::string text = numbered("w", i);
    const std::vector<std::string> ids = found(store, text);
    const auto owner = std::find_if(live.begin(), live.end(),
                                    [&](const auto& entry) { return entry.second == text; });
    if (owner == live.end()) {
      EXPECT_EQ(ids, Ids{}) << text;
    } else {
      EXPECT_EQ(ids, Ids{owner->first}) << text;
    }
  }
}

// ---- persistent stores ----

TEST_F(TextOps, ADatabaseCreatedWithTextKeepsItsIndexAcrossReopens) {
  TempDir dir;
  for (const std::string name : {"db", "main.ruvo"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    const std::string folder = text_index_folder(path);
    VectorStoreOptions options = dims3();
    options.text_search_config = types::TextSearchConfig{20};
    {
      auto store = persistence::open_with_options(path, options);
      EXPECT_TRUE(store->has_text_search());
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "meta.json"));
      store->set_with_text("a", vec(1), "stored words", JsonValue());
      store->set_with_text("b", vec(2), "other words", JsonValue());
      store->flush();
      store->delete_batch(std::vector<std::string>{"b"});
      store->flush();
    }
    {
      // Reopened without a text configuration, the index is still there.
      auto store = persistence::open(path);
      ASSERT_TRUE(store->has_text_search());
      EXPECT_EQ(found(*store, "words"), Ids{"a"});
      // Reopening with a configuration creates nothing new and keeps it.
      store.reset();
      store = persistence::open_with_options(path, options);
      EXPECT_EQ(found(*store, "stored"), Ids{"a"});
    }
    persistence::remove_database(path);
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

TEST_F(TextOps, EnablingOnDiskCreatesTheFolderAndReopensIt) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = persistence::open_with_options(path, dims3());
    EXPECT_FALSE(store->has_text_search());
    EXPECT_FALSE(std::filesystem::exists(text_index_folder(path)));
    store->enable_text_search();
    store->set_with_text("a", vec(1), "persisted", JsonValue());
    // Closing flushes the change, which commits the text.
    EXPECT_TRUE(store->flush_if_changed());
  }
  auto store = persistence::open(path);
  EXPECT_TRUE(store->has_text_search());
  EXPECT_EQ(found(*store, "persisted"), Ids{"a"});
  // A database without the folder opens without text search.
  auto plain = persistence::open_with_options(dir.file("plain"), dims3());
  EXPECT_FALSE(plain->has_text_search());
}

// The installed index, counting its commits.
class CountingIndex final : public types::StoreTextIndex {
 public:
  CountingIndex(std::unique_ptr<types::StoreTextIndex> inner, std::atomic<int>& commits)
      : inner_(std::move(inner)), commits_(commits) {}
  void index_document(std::string_view id, std::string_view text) override { inner_->index_document(id, text); }
  void delete_document(std::string_view id) override { inner_->delete_document(id); }
  void commit() override {
    ++commits_;
    inner_->commit();
  }
  std::vector<types::TextSearchResult> search(std::string_view query, std::size_t limit) const override {
    return inner_->search(query, limit);
  }

 private:
  std::unique_ptr<types::StoreTextIndex> inner_;
  std::atomic<int>& commits_;
};

// close flushes through flush_if_changed: with nothing changed since the
// last flush it must write nothing (an in-memory store included), and a
// change that left the text alone must not commit the text index.
TEST_F(TextOps, AFlushCommitsTheTextOnlyAfterItChanged) {
  std::atomic<int> commits{0};
  set_text_index_opener([&commits](const std::optional<std::string>& folder, const types::TextSearchConfig& config) {
    auto inner = folder ? std::make_unique<text::TextIndex>(text::TextIndex::open_with_config(*folder, config))
                        : std::make_unique<text::TextIndex>(text::TextIndex::open_in_memory_with_config(config));
    return std::make_unique<CountingIndex>(std::move(inner), commits);
  });
  TempDir dir;
  for (const bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk);
    std::unique_ptr<VectorStore> store;
    if (on_disk) {
      store = open_with_text(dir.file("db"));
    } else {
      VectorStoreOptions options = dims3();
      options.text_search_config = types::TextSearchConfig{};
      store = std::make_unique<VectorStore>(options);
    }
    commits = 0;
    store->set_with_text("a", vec(1), "alpha", JsonValue());
    EXPECT_TRUE(store->flush_if_changed());
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(found(*store, "alpha"), Ids{"a"});
    EXPECT_FALSE(store->flush_if_changed());
    EXPECT_EQ(commits, 1);

    // A record without text: the vectors are flushed, the index is not.
    store->set("b", vec(2), JsonValue());
    EXPECT_TRUE(store->flush_if_changed());
    EXPECT_EQ(commits, 1);
    EXPECT_FALSE(store->flush_if_changed());

    store->delete_batch(Ids{"a"});
    EXPECT_TRUE(store->flush_if_changed());
    EXPECT_EQ(commits, 2);
    EXPECT_TRUE(found(*store, "alpha").empty());
    EXPECT_FALSE(store->flush_if_changed());
    EXPECT_EQ(commits, 2);
  }
  text::install_text_index();
}

// A list is logged item by item and synced once: at its end, or, when an
// item fails, after the items before it and before the error is thrown.
TEST_F(TextOps, AListLogsEachItemAndSyncsOnce) {
  PersistentStore p(dims3());
  p.store->enable_text_search();  // in memory: the fake backend has no folder
  std::vector<TextBatchItem> items{{"a", vec(1), JsonValue(), "alpha"},
                                   {"b", vec(2), JsonValue(), std::nullopt},
                                   {"c", vec(3), JsonValue(), "gamma"}};
  EXPECT_EQ(p.store->set_items(items), 3u);
  EXPECT_EQ(p.backend->calls, (Ids{"insert a 3 null text=alpha", "insert b 3 null", "insert c 3 null text=gamma", "sync"}));
  p.store->flush();
  Ids both = found(*p.store, "alpha gamma");
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Ids{"a", "c"}));

  // The second item has the wrong length: the first stays, logged and
  // synced, and the third is never reached.
  p.backend->calls.clear();
  std::vector<TextBatchItem> failing{{"d", vec(4), JsonValue(), "delta"},
                                     {"e", {1.0f, 2.0f}, JsonValue(), "epsilon"},
                                     {"f", vec(6), JsonValue(), std::nullopt}};
  EXPECT_EQ(error_of<StoreError>([&] { p.store->set_items(failing); }),
            "Vector dimension mismatch: store expects 3, got 2");
  EXPECT_EQ(p.backend->calls, (Ids{"insert d 3 null text=delta", "sync"}));
  EXPECT_TRUE(p.store->get("d").has_value());
  EXPECT_FALSE(p.store->get("e").has_value());
  EXPECT_FALSE(p.store->get("f").has_value());
  p.store->flush();
  EXPECT_EQ(found(*p.store, "delta epsilon"), Ids{"d"});

  // A sync that fails after every item went in is the call's error.
  p.backend->fail_sync = true;
  std::vector<TextBatchItem> last{{"g", vec(7), JsonValue(), "eta"}};
  EXPECT_THROW(p.store->set_items(last), StoreError);
}

// Dropping the index after a flush leaves the records and the committed
// text: enabling again reopens the folder, and the store keeps working.
TEST_F(TextOps, ADroppedIndexReopensWithItsCommittedText) {
  TempDir dir;
  auto store = open_with_text(dir.file("db"));
  store->set_with_text("a", vec(1), "kept", JsonValue());
  store->flush();
  store->drop_text_index();
  EXPECT_FALSE(store->has_text_search());
  EXPECT_EQ(error_of<StoreError>([&] { store->search_text("kept", 5); }), NOT_ENABLED);
  EXPECT_FALSE(store->flush_if_changed());
  store->enable_text_search();
  EXPECT_EQ(found(*store, "kept"), Ids{"a"});
  store->set_with_text("b", vec(2), "added later", JsonValue());
  store->flush();
  EXPECT_EQ(found(*store, "later"), Ids{"b"});
}

// The log carries the text with its record, and the open commits it.
TEST_F(TextOps, TextQueuedButNotFlushedComesBackFromTheLog) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_text(path);
    store->set_with_text("a", vec(1), "committed", JsonValue());
    store->flush();
    store->set_with_text("b", vec(2), "queued", JsonValue());
  }
  auto store = persistence::open(path);
  EXPECT_EQ(found(*store, "committed"), Ids{"a"});
  EXPECT_EQ(found(*store, "queued"), Ids{"b"});
}

// A commit that fails fails the flush, and the store does not count as
// saved: close's flush tries again instead of dropping the queued text.
TEST_F(TextOps, AFailedTextCommitLeavesTheStoreUnsaved) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto store = open_with_text(path);
  store->set_with_text("a", vec(1), "words", JsonValue());
  // Moved away: the commit cannot write its files where the index lives.
  std::filesystem::rename(text_index_folder(path), dir.file("moved"));
  EXPECT_THROW(store->flush(), StoreError);
  EXPECT_THROW(store->flush_if_changed(), StoreError);
}

// The insert that fills the log runs the log-size checkpoint, whose flush
// commits the text index: set_with_text must not hold the index's lock then.
TEST_F(TextOps, AnInsertWithTextThatFillsTheLogCheckpointsAndCommits) {
  // Each insert syncs the log; on a memory file system that costs little.
  const std::unique_ptr<TempDir> memory_dir = [] {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> saved =
        tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    auto made = std::make_unique<TempDir>();
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    return made;
  }();
  const TempDir& dir = *memory_dir;
  const std::string path = dir.file("db");
  auto store = open_with_text(path);
  // Every metadata update is a log record of its own; unlike fresh
  // inserts, it adds no graph node on the way to a nearly full log.
  store->set("v", vec(0), JsonValue());
  for (std::uint64_t i = 1; i + 1 < WAL_CHECKPOINT_RECORDS; ++i) store->update("v", std::nullopt, JsonValue());
  EXPECT_EQ(store->info().wal_entries, WAL_CHECKPOINT_RECORDS - 1);
  store->set_with_text("last", vec(-1), "checkpointed", JsonValue());
  EXPECT_LT(store->info().wal_entries, WAL_CHECKPOINT_RECORDS);
  EXPECT_EQ(found(*store, "checkpointed"), Ids{"last"});
}


// The ids search_text finds for the query, sorted: equal scores may come in
// any order.
Ids found_sorted(const VectorStore& store, std::string_view query) {
  Ids ids = found(store, query);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The hybrid and multi-vector inserts store a whole record, as set() does:
// the record's document follows its metadata, also through the log.
TEST_F(TextOps, HybridAndMultiVectorInsertsLetTheDocumentFollowTheMetadata) {
  const JsonValue original = JsonValue::parse(R"({"text": "original words"})");
  const JsonValue brand_new = JsonValue::parse(R"({"text": "brand new"})");
  const JsonValue without = JsonValue::parse(R"({"k": 2})");
  const sparse::SparseVector sv = sparse::SparseVector::from_pairs({{1, 1.0f}});
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_text(path);
    store->enable_sparse();
    store->set_hybrid_sparse("a", vec(1), sv, original);
    store->set_hybrid_sparse("b", vec(2), sv, original);
    store->flush();
    EXPECT_EQ(found_sorted(*store, "original"), (Ids{"a", "b"}));
    store->set_hybrid_sparse("a", vec(3), sv, brand_new);
    store->set_hybrid_sparse("b", vec(4), sv, without);
    store->flush();
    EXPECT_EQ(found_sorted(*store, "original"), Ids{});
    EXPECT_EQ(found_sorted(*store, "brand"), Ids{"a"});
    store->set_hybrid_sparse("c", vec(5), sv, brand_new);
    // Dropped without a flush: the log alone brings c's text back.
  }
  auto reopened = persistence::open(path);
  EXPECT_EQ(found_sorted(*reopened, "brand"), (Ids{"a", "c"}));

  constexpr std::size_t TOKEN_DIM = 16;
  auto multi = VectorStore::multi_vector(TOKEN_DIM);
  multi->enable_text_search();
  const std::vector<std::vector<float>> tokens{std::vector<float>(TOKEN_DIM, 0.5f)};
  multi->store("a", tokens, original);
  multi->store("b", tokens, original);
  multi->flush();
  EXPECT_EQ(found_sorted(*multi, "original"), (Ids{"a", "b"}));
  multi->store("a", tokens, brand_new);
  multi->store("b", tokens, without);
  multi->flush();
  EXPECT_EQ(found_sorted(*multi, "original"), Ids{});
  EXPECT_EQ(found_sorted(*multi, "brand"), Ids{"a"});
}


// Each write of record "a" (text "original words") that gives no text, on
// a persistent store with a text index; after it the document is
// {"k": 2}'s (none) or "brand new".
struct PlainWrite {
  const char* name;
  std::function<void(VectorStore&)> write;
  bool brand_new;  // the write's metadata has the text "brand new"
};

std::vector<PlainWrite> plain_writes() {
  const JsonValue with_text = JsonValue::parse(R"({"text": "brand new"})");
  const JsonValue without = JsonValue::parse(R"({"k": 2})");
  const auto list = [](JsonValue metadata) {
    return [metadata](VectorStore& s) {
      std::vector<TextBatchItem> items{{"a", vec(2), metadata, std::nullopt}};
      s.set_items(items);
    };
  };
  return {
      {"set without text", [=](VectorStore& s) { s.set("a", vec(2), without); }, false},
      {"set with metadata text", [=](VectorStore& s) { s.set("a", vec(2), with_text); }, true},
      {"update without text", [=](VectorStore& s) { s.update("a", std::nullopt, without); }, false},
      {"update with metadata text", [=](VectorStore& s) { s.update("a", std::nullopt, with_text); },
       true},
      {"list without text", list(without), false},
      {"list with metadata text", list(with_text), true},
  };
}

// The document changes once the write is logged: a write whose log record
// fails leaves it as it was, also at the next commit.
TEST_F(TextOps, AWriteWhoseLogRecordFailsLeavesTheDocument) {
  for (const PlainWrite& w : plain_writes()) {
    SCOPED_TRACE(w.name);
    PersistentStore p(dims3());
    p.store->enable_text_search();
    p.store->set_with_text("a", vec(1), "original words", JsonValue());
    p.backend->fail_log = true;
    EXPECT_EQ(error_of<StoreError>([&] { w.write(*p.store); }), "disk full");
    p.backend->fail_log = false;
    p.store->flush();
    EXPECT_EQ(found(*p.store, "original"), Ids{"a"});
    EXPECT_EQ(found(*p.store, "brand"), Ids{});
  }
}

// The write that fills the log queues its document before the log-size
// checkpoint, whose flush commits it.
TEST_F(TextOps, AWriteThatFillsTheLogCommitsItsDocument) {
  for (const PlainWrite& w : plain_writes()) {
    SCOPED_TRACE(w.name);
    PersistentStore p(dims3());
    p.store->enable_text_search();
    p.store->set_with_text("a", vec(1), "original words", JsonValue());
    p.store->flush();
    const int flushed = p.backend->checkpoints;
    p.backend->logged = WAL_CHECKPOINT_RECORDS - 1;
    w.write(*p.store);
    EXPECT_EQ(p.backend->checkpoints, flushed + 1);
    EXPECT_EQ(found(*p.store, "original"), Ids{});
    EXPECT_EQ(found(*p.store, "brand"), w.brand_new ? Ids{"a"} : Ids{});
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::text_ops_test
