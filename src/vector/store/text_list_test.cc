// Lists of records with text: inserted together yet ending as the single
// inserts would, one after the other, leave the store: the same refusal
// at the same item, the items before it stored, logged with their text
// and searchable, the rest absent; repeated and replaced ids end with
// their last text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/base/base_testing.h"
#include "src/text/install.h"
#include "src/vector/store/persistence/store_open.h"
#include "src/vector/store/backend_testing.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::text_list_test {
namespace {

using base::testing::error_of;
using base::testing::TempDir;
using types::JsonValue;
using Ids = std::vector<std::string>;

constexpr std::size_t DIMS = 8;

class TextList : public ::testing::Test {
 protected:
  void SetUp() override { text::install_text_index(); }
};

std::string numbered(const char* prefix, std::size_t i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// n items "id<i>" with random vectors, text "w<i> common" and metadata
// {"n": "m<i>"}.
std::vector<TextBatchItem> make_items(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<TextBatchItem> items;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> vector(DIMS);
    for (float& x : vector) x = normal(rng);
    std::string text = numbered("w", i);
    text += " common";
    items.push_back({numbered("id", i), std::move(vector),
                     JsonValue(JsonValue::Object{{"n", numbered("m", i)}}),
                     std::move(text)});
  }
  return items;
}

// A store with a text index: on a fake backend that records the log calls,
// or in memory.
struct TestStore {
  std::unique_ptr<VectorStore> store;
  FakeBackend* backend = nullptr;
};

TestStore make_store(bool persistent, bool with_text = true, std::size_t dimensions = DIMS) {
  VectorStoreOptions options;
  options.dimensions = dimensions;
  if (persistent) {
    PersistentStore p(options);
    if (with_text) p.store->enable_text_search();
    return {std::move(p.store), p.backend};
  }
  if (with_text) options.text_search_config = types::TextSearchConfig{};
  return {std::make_unique<VectorStore>(options), nullptr};
}

// The single inserts, item after item, up to the first refusal; its
// message, or "(no error)".
std::string one_by_one(VectorStore& store, const std::vector<TextBatchItem>& items) {
  return error_of<StoreError>([&] {
    for (const TextBatchItem& item : items) {
      if (item.text) {
        store.set_with_text(item.id, item.vector, *item.text, item.metadata);
      } else {
        store.set(item.id, item.vector, item.metadata);
      }
    }
  });
}

// The ids search_text finds for the query, sorted: equal scores may come
// in any order.
std::vector<std::string> found(const VectorStore& store, std::string_view query,
                               std::size_t k = 10) {
  std::vector<std::string> ids;
  for (const types::TextSearchResult& hit : store.search_text(query, k)) ids.push_back(hit.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string nearest(const VectorStore& store, std::span<const float> query) {
  const auto hits = store.search_with_options(query, 1, nullptr, std::nullopt, std::nullopt);
  return hits.empty() ? std::string() : hits.front().id;
}

TEST_F(TextList, ARefusedItemCutsTheListAsTheSingleInsertsWould) {
  constexpr std::size_t N = 300;
  constexpr std::size_t BAD = 150;
  struct Case {
    const char* name;
    bool persistent;
    std::function<void(TextBatchItem&)> spoil;
    std::size_t dimensions = DIMS;  // 0: the list's first item fixes it
  };
  const std::vector<Case> cases{
      {"NaN", true, [](TextBatchItem& item) { item.vector[3] = std::nanf(""); }},
      {"infinity in memory", false,
       [](TextBatchItem& item) { item.vector[0] = std::numeric_limits<float>::infinity(); }},
      {"wrong length", true, [](TextBatchItem& item) { item.vector.resize(DIMS - 3); }},
      {"other length than the first item's", true,
       [](TextBatchItem& item) { item.vector.resize(DIMS - 3); }, 0},
      {"other length, in memory", false,
       [](TextBatchItem& item) { item.vector.resize(DIMS + 1); }, 0},
      {"text not UTF-8 (log check)", true, [](TextBatchItem& item) { item.text = "ok \xff\xfe"; }},
      {"text not UTF-8 (text index)", false,
       [](TextBatchItem& item) { item.text = "ok \xff\xfe"; }},
      {"id too long for the text index", false,
       [](TextBatchItem& item) { item.id = std::string(70'000, 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextBatchItem> items = make_items(N);
    c.spoil(items[BAD]);
    TestStore list = make_store(c.persistent, true, c.dimensions);
    TestStore single = make_store(c.persistent, true, c.dimensions);

    const std::string expected = one_by_one(*single.store, items);
    ASSERT_NE(expected, "(no error)");
    EXPECT_EQ(error_of<StoreError>([&] { list.store->set_items(items); }), expected);

    EXPECT_EQ(list.store->len(), BAD);
    for (std::size_t i : {std::size_t{0}, BAD - 1}) {
      EXPECT_TRUE(list.store->get(items[i].id).has_value()) << i;
    }
    for (std::size_t i : {BAD, BAD + 1, N - 1}) {
      EXPECT_FALSE(list.store->get(items[i].id).has_value()) << i;
    }
    if (list.backend) {
      // Each item before the refused one logged with its text, one sync.
      ASSERT_EQ(list.backend->calls.size(), BAD + 1);
      EXPECT_EQ(list.backend->calls.front(), "insert id0 8 {\"n\":\"m0\"} text=w0 common");
      EXPECT_EQ(list.backend->calls[BAD - 1], "insert id149 8 {\"n\":\"m149\"} text=w149 common");
      EXPECT_EQ(list.backend->calls.back(), "sync");
    }

    list.store->flush();
    single.store->flush();
    EXPECT_EQ(found(*list.store, "w0 w149 w150 w151 w299"), found(*single.store, "w0 w149 w150 w151 w299"));
    EXPECT_EQ(found(*list.store, "common", N).size(), BAD);
    for (std::size_t i : {std::size_t{0}, std::size_t{77}, BAD - 1}) {
      EXPECT_EQ(nearest(*list.store, items[i].vector), items[i].id) << i;
    }
  }
}

TEST_F(TextList, TheLastTextOfAnIdWinsWithinAListAndAcrossLists) {
  TestStore s = make_store(true);
  std::vector<TextBatchItem> first = make_items(3);
  first[0].text = "one";
  first[1].text = "two";
  first[2].id = "id0";
  first[2].text = "three";
  EXPECT_EQ(s.store->set_items(first), 3u);
  ASSERT_EQ(s.backend->calls.size(), 4u);
  EXPECT_EQ(s.backend->calls[2], "insert id0 8 {\"n\":\"m2\"} text=three");
  EXPECT_EQ(s.backend->calls[3], "sync");
  s.store->flush();
  EXPECT_EQ(s.store->len(), 2u);
  EXPECT_TRUE(found(*s.store, "one").empty());
  EXPECT_EQ(found(*s.store, "three"), Ids{"id0"});
  EXPECT_EQ(s.store->get("id0")->first, first[2].vector);

  // Across lists: id1 gets new text, id0 a record without text, id9 is new.
  const std::vector<float> id0_vector = first[2].vector;
  std::vector<TextBatchItem> second = make_items(10, 11);
  second = {second[1], second[9]};
  second[0].text = "four";
  second[1].text = std::nullopt;
  second.insert(second.begin(), {"id0", id0_vector, JsonValue(), std::nullopt});
  EXPECT_EQ(s.store->set_items(second), 3u);
  s.store->flush();

  EXPECT_EQ(s.store->len(), 3u);
  EXPECT_TRUE(found(*s.store, "two").empty());
  EXPECT_EQ(found(*s.store, "four"), Ids{"id1"});
  EXPECT_EQ(s.store->get("id1")->first, second[1].vector);
  EXPECT_EQ(nearest(*s.store, id0_vector), "id0");
  EXPECT_EQ(nearest(*s.store, second[2].vector), "id9");
}

TEST_F(TextList, WithoutATextIndexTheFirstItemWithTextCutsTheList) {
  TestStore s = make_store(true, /*with_text=*/false);
  std::vector<TextBatchItem> items = make_items(3);
  items[0].text = std::nullopt;
  EXPECT_EQ(error_of<StoreError>([&] { s.store->set_items(items); }),
            "Text search not enabled. Call enable_text_search() first.");
  EXPECT_TRUE(s.store->get("id0").has_value());
  EXPECT_FALSE(s.store->get("id1").has_value());
  EXPECT_EQ(s.backend->calls, (Ids{"insert id0 8 {\"n\":\"m0\"}", "sync"}));
}

TEST_F(TextList, AFailedLogWriteIsTheCallsError) {
  TestStore s = make_store(true);
  s.backend->fail_log = true;
  std::vector<TextBatchItem> items = make_items(5);
  items[3].vector.clear();  // the log error is told, not this refusal
  EXPECT_EQ(error_of<StoreError>([&] { s.store->set_items(items); }), "disk full");
}

// A short list goes into the mutable segment as single inserts would; a
// long one becomes one frozen segment of its own.
TEST_F(TextList, OnlyALongListBuildsASegmentOfItsOwn) {
  constexpr std::size_t LONG = TEXT_LIST_SEGMENT_MIN_ITEMS;
  TestStore s = make_store(true);
  std::vector<TextBatchItem> items = make_items(6 + LONG);
  std::vector<TextBatchItem> first(items.begin(), items.begin() + 3);
  std::vector<TextBatchItem> second(items.begin() + 3, items.begin() + 6);
  std::vector<TextBatchItem> third(items.begin() + 6, items.end());
  EXPECT_EQ(s.store->set_items(first), 3u);
  EXPECT_EQ(s.store->set_items(second), 3u);
  auto view = s.store->published_view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->frozen_count(), 0u);
  EXPECT_EQ(view->mutable_len(), 6u);

  EXPECT_EQ(s.store->set_items(third), LONG);
  view = s.store->published_view();
  EXPECT_EQ(view->frozen_count(), 1u);
  EXPECT_EQ(view->mutable_len(), 6u);
  EXPECT_EQ(view->len(), 6 + LONG);
  // One log record per item and one sync per list.
  EXPECT_EQ(s.backend->calls.size(), 6 + LONG + 3);

  s.store->flush();
  EXPECT_EQ(found(*s.store, "common", 10 + LONG).size(), 6 + LONG);
  for (std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{6}, 5 + LONG}) {
    EXPECT_EQ(nearest(*s.store, items[i].vector), items[i].id) << i;
  }
}

// On disk, with no flush: the log alone brings back the accepted prefix
// with its text after a reopen.
TEST_F(TextList, TheAcceptedItemsComeBackFromTheLogWithTheirText) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<TextBatchItem> items = make_items(200);
  items[120].vector[1] = std::nanf("");
  {
    VectorStoreOptions options;
    options.dimensions = DIMS;
    options.text_search_config = types::TextSearchConfig{};
    auto store = persistence::open_with_options(path, options);
    EXPECT_THROW(store->set_items(items), StoreError);
  }
  auto store = persistence::open(path);
  EXPECT_EQ(store->len(), 120u);
  EXPECT_EQ(found(*store, "w0 w119 w120 w199"), (Ids{"id0", "id119"}));
  EXPECT_EQ(found(*store, "common", 200).size(), 120u);
  EXPECT_EQ(nearest(*store, items[119].vector), "id119");
}

}  // namespace
}  // namespace ruvonex::vector::store::text_list_test
