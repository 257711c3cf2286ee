/*
 * Checks ranked search on a text index against an independent BM25 scorer, then the query
 * language, its error texts, and which hits appear and in what order. The scorer keeps each
 * document as a list of words and scores all of them for every query, without any index. The
 * ranking tests feed the same documents to both sides, commit, and compare the two result lists
 * within a relative tolerance. Changes reach a search only through a commit, so a test that
 * expects hits has to commit first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/indexer/index_writer.h"
#include "scrivel/schema/document/default_document.h"
#include "src/base/base_testing.h"
#include "src/text/text_index.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::text {
namespace {

using base::testing::error_of;
using base::testing::TempDir;
using vector::error::StoreError;

// A corpus of lower-case words separated by single spaces, short enough
// that every field norm is exact, scored by BM25 (k1 1.2, b 0.75) in 32-bit
// arithmetic the way the formula reads.
class Bm25Reference {
 public:
  // Splits on white space and changes no letters, so it agrees with the index only for text that
  // is already lower-case and free of punctuation. Adding an id again replaces its words.
  void add(const std::string& id, const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    docs_[id] = words;
  }

  // Every matching document's score for an OR of the words, best first
  // (ties by id, which callers do not rely on).
  std::vector<TextSearchResult> search(const std::vector<std::string>& words) const {
    std::uint64_t total_tokens = 0;
    for (const auto& [id, doc] : docs_) total_tokens += doc.size();
    const float n = static_cast<float>(docs_.size());
    // Averages over all documents, matching or not. With no documents this is 0 / 0, a NaN that
    // nothing reads, since the loop below then has no rounds.
    const float average = static_cast<float>(total_tokens) / n;
    std::vector<TextSearchResult> results;
    for (const auto& [id, doc] : docs_) {
      float score = 0.0f;
      bool matched = false;
      // The set counts a repeated query word once. The random test can draw the same word twice,
      // so the index is held to that rule too.
      for (const std::string& word : std::set<std::string>(words.begin(), words.end())) {
        const float tf = static_cast<float>(std::count(doc.begin(), doc.end(), word));
        if (tf == 0.0f) continue;
        matched = true;
        std::uint64_t df = 0;
        // Counts documents, not occurrences: "quick quick quick" adds 1.
        for (const auto& [other_id, other] : docs_) df += std::count(other.begin(), other.end(), word) > 0;
        const float idf =
            std::log(1.0f + (n - static_cast<float>(df) + 0.5f) / (static_cast<float>(df) + 0.5f));
        const float norm = ((static_cast<float>(doc.size()) * 0.75f) / average + 0.25f) * 1.2f;
        // In the first test's corpus (6 documents, 25 words, average 4.17), "quick" occurs in 2
        // documents, so its idf is ln(1 + 4.5 / 2.5) = 1.030. For r2, with 3 words, norm is (3 *
        // 0.75 / 4.17 + 0.25) * 1.2 = 0.948, and the score is 1.030 * 2.2 * 3 / 3.948 = 1.72.
        score += idf * 2.2f * (tf / (tf + norm));
      }
      if (matched) results.push_back({id, score});
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const TextSearchResult& a, const TextSearchResult& b) { return a.score > b.score; });
    return results;
  }

 private:
  std::map<std::string, std::vector<std::string>> docs_;
};

// Expects the full reference list in want, not one already cut to the limit. The first loop
// compares scores by position, which holds even where a tie puts another id in that place; the
// second checks that each returned id has its own reference score. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void expect_same_ranking(const std::vector<TextSearchResult>& got, const std::vector<TextSearchResult>& want,
                         std::size_t limit) {
  ASSERT_EQ(got.size(), std::min(limit, want.size()));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].score, want[i].score, 1e-5f * std::abs(want[i].score)) << i;
  }
  // Ids must agree wherever the reference's score is not tied across the cut.
  std::map<std::string, float> want_score;
  for (const auto& r : want) want_score[r.id] = r.score;
  for (const auto& r : got) {
    ASSERT_TRUE(want_score.contains(r.id)) << r.id;
    EXPECT_NEAR(r.score, want_score[r.id], 1e-5f * std::abs(r.score)) << r.id;
  }
}

TEST(TextSearch, Bm25ScoresMatchTheReference) {
  const std::pair<const char*, const char*> corpus[] = {
      {"r1", "the quick brown fox jumps over the lazy dog"},
      {"r2", "quick quick quick"},
      {"r3", "a lazy afternoon"},
      {"r4", "brown bread and brown butter"},
      {"r5", "nothing to see here"},
      {"r6", "fox"},
  };
  TextIndex index = TextIndex::open_in_memory_with_config({});
  Bm25Reference reference;
  for (const auto& [id, text] : corpus) {
    index.index_document(id, text);
    reference.add(id, text);
  }
  index.commit();
  // The last two queries cover a word in no document: alone it must give an empty list, and beside
  // "here" it must add nothing to r5's score.
  const std::vector<std::vector<std::string>> queries = {
      {"quick"}, {"fox"}, {"brown"}, {"lazy", "fox"}, {"quick", "brown", "dog"}, {"absent"}, {"absent", "here"}};
  for (const auto& words : queries) {
    std::string query;
    for (const auto& word : words) query += word + " ";
    SCOPED_TRACE(query);
    const auto want = reference.search(words);
    expect_same_ranking(index.search(query, 10), want, 10);
    // A limit below the number of matches must yield the best two, not just any two.
    expect_same_ranking(index.search(query, 2), want, 2);
  }
  // A single term's score is exactly the formula's.
  const auto quick = index.search("quick", 1);
  ASSERT_EQ(quick.size(), 1u);
  EXPECT_EQ(quick[0].id, "r2");
  // Exact equality is possible because a single term involves no sum, whose rounding could depend
  // on the order of the terms.
  EXPECT_EQ(quick[0].score, reference.search({"quick"})[0].score);
}

TEST(TextSearch, RandomOrQueriesMatchExhaustiveScoring) {
  // The fixed seed makes every run draw the same documents and queries.
  std::mt19937 rng(11);
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen",
                                               "ibis", "jay", "kiwi", "lark", "mole", "newt", "owl"};
  TextIndex index = TextIndex::open_in_memory_with_config({});
  Bm25Reference reference;
  for (int doc = 0; doc < 600; ++doc) {
    std::string text;
    // One to twelve words, so no document is empty. The word index drawn below is at most 14 * 14
    // / 15 = 13, so "owl" occurs in no document although the queries may ask for it.
    const std::size_t length = 1 + rng() % 12;
    // A skewed draw, so that frequencies and lengths vary.
    for (std::size_t i = 0; i < length; ++i) text += vocabulary[(rng() % 15) * (rng() % 15) / 15] + " ";
    std::string id = "d";
    id += std::to_string(doc);
    index.index_document(id, text);
    reference.add(id, text);
    // Commits after documents 149, 299, 449 and 599. The last one covers the final document; with
    // a total that is not a multiple of 150, the reference would know documents the index does not
    // show yet.
    if (doc % 150 == 149) index.commit();  // several segments
  }
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> words;
    for (std::size_t i = 0, n = 1 + rng() % 3; i < n; ++i) words.push_back(vocabulary[rng() % 15]);
    std::string query;
    for (const auto& word : words) query += word + " ";
    SCOPED_TRACE(query);
    expect_same_ranking(index.search(query, 10), reference.search(words), 10);
  }
}

TEST(TextSearch, SeesCommittedStateOnly) {
  TextIndex index = TextIndex::open_in_memory_with_config({});
  index.index_document("a", "apple pie");
  index.index_document("b", "apple tart");
  EXPECT_TRUE(index.search("apple", 10).empty());
  index.commit();
  EXPECT_EQ(index.search("apple", 10).size(), 2u);
  index.delete_document("a");
  index.index_document("b", "cherry tart");
  // The deletion of a and the new text of b are both pending, so the old state still answers.
  EXPECT_EQ(index.search("apple", 10).size(), 2u);
  index.commit();
  EXPECT_TRUE(index.search("apple", 10).empty());
  const auto tart = index.search("tart", 10);
  // One hit shows that the new b replaced the old one, whose text also held "tart".
  ASSERT_EQ(tart.size(), 1u);
  EXPECT_EQ(tart[0].id, "b");
  // A limit beyond every document returns what matches and reserves nothing absurd.
  EXPECT_EQ(index.search("tart OR cherry", std::numeric_limits<std::size_t>::max()).size(), 1u);
}

TEST(TextSearch, QueryForms) {
  TextIndex index = TextIndex::open_in_memory_with_config({});
  index.index_document("1", "red apple");
  index.index_document("2", "green apple");
  index.index_document("3", "red car");
  index.index_document("4", "apple red");
  index.index_document("5", "red big apple");
  index.commit();
  // The limit exceeds the five documents, so the set holds every match; order and scores play no
  // part here.
  auto ids = [&](const std::string& query) {
    std::set<std::string> found;
    for (const auto& hit : index.search(query, 10)) found.insert(hit.id);
    return found;
  };
  using Ids = std::set<std::string>;
  // Range ends are inclusive: of the terms apple, big, car, green and red, [car TO green] takes
  // car and green, hence documents 2 and 3. With a slop of 1, document 5 matches across its one
  // word in between, while document 4, with the words reversed, still does not.
  const std::pair<std::string, Ids> cases[] = {
      {"red green", Ids{"1", "2", "3", "4", "5"}},  // alternatives, no implicit AND
      {"red AND apple", Ids{"1", "4", "5"}},
      {"+red -car", Ids{"1", "4", "5"}},
      {"apple -green", Ids{"1", "4", "5"}},
      {"text:car", Ids{"3"}},
      {"id:2", Ids{"2"}},
      {"RED", Ids{"1", "3", "4", "5"}},  // analyzed like the text
      {"\"red apple\"", Ids{"1"}},       // a phrase: adjacent, in order
      {"\"red apple\"~1", Ids{"1", "5"}},
      {"\"red ap\"*", Ids{"1"}},
      {"text: IN [car green]", Ids{"2", "3"}},
      {"text:[car TO green]", Ids{"2", "3"}},
      {"", Ids{}},
      {" \t\n", Ids{}},
      {"\u3000\u00a0 \u2028", Ids{}},  // every White_Space character counts as blank
      {"banana", Ids{}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(ids(query), expected) << query;
}

TEST(TextSearch, Errors) {
  TextIndex index = TextIndex::open_in_memory_with_config({});
  index.index_document("1", "word");
  index.commit();
  // Messages are compared whole, so the doubled "Invalid query:" of the first case is expected as
  // well.
  const std::pair<std::string, std::string> cases[] = {
      {"-word", "Invalid query: Invalid query: Only excluding terms given"},
      {"title:word", "Invalid query: Field does not exist: 'title'"},
      {"text:/wo.*/", "Invalid query: Unsupported query: Regex queries are not allowed."},
      {"\"unclosed", "Invalid query: Syntax Error: \"unclosed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<StoreError>([&] { index.search(c.first, 10); }), c.second) << c.first;
  }
  EXPECT_EQ(error_of<StoreError>([&] { index.search("word", 0); }), "Limit must be greater than 0");
  // A blank query is answered before the limit is looked at.
  EXPECT_TRUE(index.search("  ", 0).empty());
}

TEST(TextSearch, HitWithoutStoredIdIsAnError) {
  // An index of the same schema written by another program, holding one
  // document without an id: the search must not pretend it does not match.
  TempDir dir;
  {
    auto engine_index = scrivel::index::IndexBuilder().schema(TextIndex::create_schema()).create_in_dir(dir.path());
    // A single thread puts both documents into one segment in the order added, which makes the
    // orphan document 1 of segment 0, as the expected message says. The writer goes out of scope
    // before the folder is opened below, because an open writer holds the folder's lock.
    auto writer = scrivel::indexer::IndexWriter::create_with_num_threads(engine_index, 1, 50'000'000);
    scrivel::schema::document::CompactDoc with_id;
    with_id.add_field_value(scrivel::schema::Field(0), std::string_view("ok"));
    with_id.add_field_value(scrivel::schema::Field(1), std::string_view("shared word"));
    writer.add_document(std::move(with_id));
    scrivel::schema::document::CompactDoc without_id;
    without_id.add_field_value(scrivel::schema::Field(1), std::string_view("orphan word"));
    writer.add_document(std::move(without_id));
    writer.commit();
  }
  TextIndex index = TextIndex::open_with_config(dir.path().string(), {});
  // Only the document with an id matches "shared", so the damaged one does no harm until a query
  // reaches it.
  EXPECT_EQ(index.search("shared", 10).size(), 1u);
  EXPECT_EQ(error_of<StoreError>([&] { index.search("word", 10); }),
            "Document 1 of text index segment 0 has no stored id");
}

TEST(TextSearch, EqualScoresComeInIndexOrder) {
  // A budget of 15 MB gives one indexing thread: one segment in add order.
  TextIndex index = TextIndex::open_in_memory_with_config({15});
  // The ids are added in reverse alphabetical order, so breaking ties by id would put a first and
  // fail the test.
  for (const char* id : {"z", "m", "a"}) index.index_document(id, "same words");
  index.commit();
  const auto hits = index.search("same", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "z");
  EXPECT_EQ(hits[1].id, "m");
  EXPECT_EQ(hits[2].id, "a");
  EXPECT_EQ(hits[0].score, hits[2].score);
}

}  // namespace
}  // namespace ruvonex::text
