// The store's text requests: the update that rewrites a record with its
// text, and the text search that commits first and joins each hit to its
// record's metadata.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/base_testing.h"
#include "src/text/install.h"
#include "src/vector/store/persistence/store_open.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::text_requests_test {
namespace {

using base::testing::error_of;
using base::testing::exception_of;
using base::testing::TempDir;
using types::JsonValue;
using Reason = TextUpdateRefusal::Reason;

// GoogleTest builds a fresh fixture for each test, so install_text_index runs again before each
// body in the same process and has to tolerate repeated calls.
class TextRequests : public ::testing::Test {
 protected:
  void SetUp() override { text::install_text_index(); }
};

// Two components, to match two_dims; only the first varies, so at(1), at(3) and at(5) are unequal
// and an unwanted vector change shows in a plain comparison.
std::vector<float> at(float x) { return {x, 0.0f}; }

// text_search_config stays absent, so the constructor opens no text index and a test has one only
// after enable_text_search.
VectorStoreOptions two_dims() {
  VectorStoreOptions options;
  options.dimensions = 2;
  return options;
}

std::unique_ptr<VectorStore> store_with_text() {
  auto store = std::make_unique<VectorStore>(two_dims());
  store->enable_text_search();
  return store;
}

// What search_text_with_metadata returns, as id → metadata.
std::map<std::string, JsonValue> joined(VectorStore& store, std::string_view query) {
  std::map<std::string, JsonValue> hits;
  // This search commits queued text first, so calling the helper also changes what a later plain
  // search_text sees. The limit of 10 cuts nothing off here, as no test stores more than three
  // records.
  for (const TextHit& hit : store.search_text_with_metadata(query, 10)) {
    hits.emplace(hit.id, hit.metadata.get());
  }
  return hits;
}

TEST_F(TextRequests, TheTextJoinsTheGivenOrTheCurrentMetadataAndReplacesTheDocument) {
  struct Case {
    const char* name;
    std::optional<std::vector<float>> vector;
    std::optional<JsonValue> metadata;
    std::vector<float> stored_vector;
    JsonValue stored_metadata;
  };
  const Case cases[] = {
      {"text only: the record keeps its vector and its other members", std::nullopt, std::nullopt, at(1),
       JsonValue::parse(R"({"k": 1, "text": "new words"})")},
      {"given metadata replaces the current", std::nullopt, JsonValue::parse(R"({"a": 2})"), at(1),
       JsonValue::parse(R"({"a": 2, "text": "new words"})")},
      {"a given vector replaces the current", at(3), std::nullopt, at(3),
       JsonValue::parse(R"({"k": 1, "text": "new words"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = store_with_text();
    // The metadata's own "text" differs from the indexed text on purpose. Being current rather
    // than given metadata, it must be overwritten by the update and not refused as a text given
    // twice.
    store->set_with_text("r", at(1), "old words", JsonValue::parse(R"({"k": 1, "text": "old"})"));
    store->update_with_text("r", c.vector, c.metadata, "new words");
    const auto record = store->get("r");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->first, c.stored_vector);
    EXPECT_EQ(record->second, c.stored_metadata);
    // The rewrite tombstones the old slot and appends a new one; len counts live records, so it
    // stays at 1.
    EXPECT_EQ(store->len(), 1u);
    // "old" stood in both the former document and the former metadata, so an empty result shows
    // that the document was replaced and not added to.
    EXPECT_TRUE(joined(*store, "old").empty());
    EXPECT_EQ(joined(*store, "new"), (std::map<std::string, JsonValue>{{"r", c.stored_metadata}}));
  }
}

TEST_F(TextRequests, WithoutATextIndexTheTextLivesInTheMetadataOnly) {
  VectorStore store(two_dims());
  store.set("r", at(1), JsonValue::parse(R"({"k": 1})"));
  // With no index, update_with_text takes its set branch, which must still put the text into the
  // current metadata beside "k".
  store.update_with_text("r", std::nullopt, std::nullopt, "t");
  EXPECT_EQ(store.get("r")->second, JsonValue::parse(R"({"k": 1, "text": "t"})"));
  EXPECT_FALSE(store.has_text_search());
}

TEST_F(TextRequests, RefusalsCarryTheirReasonAndChangeNothing) {
  const auto store = store_with_text();
  store->set_with_text("r", at(1), "kept", JsonValue::parse(R"({"k": 1})"));
  store->set("gone", at(2), JsonValue());
  // Leaves an id that once had a record, so that the cases cover a deleted record as well as an id
  // never stored; both must give NoRecord.
  store->delete_batch(std::vector<std::string>{"gone"});
  // Taken after the setup writes, so that the comparison at the end sees only what the refused
  // updates did.
  const auto before = store->get("r");
  struct Case {
    const char* id;
    std::optional<JsonValue> metadata;
    Reason reason;
    std::string message;
  };
  const Case cases[] = {
      {"x", std::nullopt, Reason::NoRecord, "Vector with ID 'x' not found"},
      {"gone", std::nullopt, Reason::NoRecord, "Vector with ID 'gone' not found"},
      // The id is looked up before the metadata is examined.
      {"x", JsonValue::parse(R"({"text": "u"})"), Reason::NoRecord, "Vector with ID 'x' not found"},
      {"r", JsonValue::parse(R"({"text": "u"})"), Reason::TextGivenTwice,
       "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The vector at(5) and the text "replacement" match nothing stored, so a refusal that came
    // after a partial write would show in the checks below the loop.
    const std::optional<TextUpdateRefusal> refusal =
        exception_of<TextUpdateRefusal>([&] { store->update_with_text(c.id, at(5), c.metadata, "replacement"); });
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->reason(), c.reason);
    EXPECT_EQ(std::string(refusal->what()), c.message);
  }
  EXPECT_EQ(store->get("r"), before);
  EXPECT_FALSE(store->contains("gone"));
  // The search commits before it looks, so text queued by a refused update would turn up here.
  EXPECT_TRUE(joined(*store, "replacement").empty());
  EXPECT_EQ(joined(*store, "kept").size(), 1u);
}

TEST_F(TextRequests, TheSearchCommitsThePendingTextAndJoinsTheMetadata) {
  const auto store = store_with_text();
  store->set_with_text("a", at(1), "river fish", JsonValue::parse(R"({"k": 1})"));
  store->set_with_text("b", at(2), "fish", JsonValue::empty_object());
  store->set_with_text("c", at(3), "bird", JsonValue());
  // Plain search_text sees committed documents only. If this found something, the text would not
  // be pending and the next call would prove nothing about its commit.
  ASSERT_TRUE(store->search_text("fish", 10).empty());
  const std::vector<TextHit> hits = store->search_text_with_metadata("fish", 10);
  // The same ranking as the committed text's own search.
  const std::vector<types::TextSearchResult> ranked = store->search_text("fish", 10);
  ASSERT_EQ(hits.size(), 2u);
  ASSERT_EQ(ranked.size(), 2u);
  // Scores can be compared exactly: both lists come from the same query on the same committed
  // index, with no write in between.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, ranked[i].id);
    EXPECT_EQ(hits[i].score, ranked[i].score);
  }
  EXPECT_EQ(joined(*store, "fish"), (std::map<std::string, JsonValue>{{"a", JsonValue::parse(R"({"k": 1})")},
                                                                      {"b", JsonValue::empty_object()}}));
  // Two documents match, and k = 1 must cut the joined list to one.
  EXPECT_EQ(store->search_text_with_metadata("fish", 1).size(), 1u);
}

TEST_F(TextRequests, AHitWhoseRecordIsGoneShowsAnEmptyObject) {
  TempDir dir;
  // The store has to be persistent: the test needs an index folder that outlives drop_text_index
  // and can be reopened.
  const auto store = persistence::open_with_dimensions(dir.file("db"), 2);
  store->enable_text_search();
  store->set_with_text("a", at(1), "heron", JsonValue::parse(R"({"k": 1})"));
  // Commits the document. Without this, dropping the index would lose the queued text and the
  // later search would find no hit.
  store->flush();
  // Deleted while the store has no text index, the record leaves its
  // committed document behind in the index's folder.
  store->drop_text_index();
  store->delete_batch(std::vector<std::string>{"a"});
  store->enable_text_search();
  // The hit is kept although its id has no live record: the join never fills its metadata, and a
  // default HitMetadata reads as an empty object.
  EXPECT_EQ(joined(*store, "heron"), (std::map<std::string, JsonValue>{{"a", JsonValue::empty_object()}}));
}

TEST_F(TextRequests, WithoutATextIndexTheSearchRefuses) {
  VectorStore store(two_dims());
  // commit_text does nothing without a text index, so the refusal comes from the search_text call
  // after it.
  EXPECT_EQ(error_of<StoreError>([&] { store.search_text_with_metadata("x", 3); }),
            "Text search not enabled. Call enable_text_search() first.");
}

}  // namespace
}  // namespace ruvonex::vector::store::text_requests_test
