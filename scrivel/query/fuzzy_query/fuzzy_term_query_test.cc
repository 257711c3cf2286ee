/*
 * Checks fuzzy term queries from refusal to results. Bad terms and distances must fail with exact
 * messages when the weight is built. Results are compared with a plain edit-distance table over a
 * small in-memory segment, and hand-made JSON keys show how the path limits a search. The matching
 * tests go through matches(), which drains a scorer into a document list.
 */
#include "scrivel/query/fuzzy_query/fuzzy_term_query.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/query/fuzzy_query/edit_distance_testing.h"
#include "scrivel/query/inverted_index_testing.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::query::fuzzy_query::fuzzy_term_query_test {
namespace {

using ruvonex::base::testing::error_of;
using query::testing::drain;
using query::testing::TermsSegment;

const schema::Field FIELD(0);

// Holds just the path and its end byte; a typed value has to be appended before the term can be
// searched.
schema::Term json_term(std::string_view path) { return schema::Term::from_field_json_path(FIELD, path, false); }

// Uses the concrete weight, so no scoring mode is needed. The boost of 1 has no effect on which
// documents come back.
std::vector<DocId> matches(const FuzzyTermQuery& query, const SegmentReader& seg) {
  ScorerPtr scorer = query.specialized_weight()->scorer(seg, 1.0f);
  return drain(*scorer);
}

TEST(FuzzyTermQuery, RefusedTermsAndDistances) {
  // The path is well formed and followed by a U64 type code, so the refusal comes from the leaf
  // type and not from a missing code.
  schema::Term json_u64 = json_term("a");
  json_u64.append_type_and_u64(5);
  struct Case {
    schema::Term term;
    std::uint8_t distance;
    std::string message;
  };
  const std::vector<Case> cases = {
      {schema::Term::from_field_text(FIELD, "abc"), 3,
       "Levenshtein distance of 3 is not allowed. Choose a value less than 3"},
      {schema::Term::from_field_text(FIELD, "abc"), 200,
       "Levenshtein distance of 200 is not allowed. Choose a value less than 3"},
      {schema::Term::from_field_u64(FIELD, 7), 1, "The fuzzy term query requires a string term."},
      {schema::Term::from_field_bytes(FIELD, "abc"), 1, "The fuzzy term query requires a string term."},
      {schema::Term::from_field_text(FIELD, "a\xff"), 1, "The fuzzy term query requires a string term."},
      {json_u64, 1, "The fuzzy term query requires a string path type for a json term. Found U64"},
      {json_term("a"), 1, "The term has an invalid type code"},  // nothing after the path
  };
  for (const Case& c : cases) {
    // Built outside the checked call: the constructor accepts every case, and the error has to
    // come from weight().
    const FuzzyTermQuery query(c.term, c.distance, true);
    EXPECT_EQ(error_of<error::ScrivelError>(
                  [&] { query.weight(EnableScoring::disabled_from_schema(schema::SchemaBuilder().build())); }),
              "An invalid argument was passed: '" + c.message + "'");
  }
}

TEST(FuzzyTermQuery, DebugTextListsItsFieldsInOrder) {
  const FuzzyTermQuery query(schema::Term::from_field_text(FIELD, "abc"), 1, true, false);
  EXPECT_EQ(query.debug_text(),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"abc\"), distance: 1, transposition_cost_one: true, "
            "prefix: false }");
  // Equal texts show that the clone carries over the term, the distance and both flags.
  EXPECT_EQ(query.box_clone()->debug_text(), query.debug_text());
}

// Dictionary words as terms, each in a few random documents; a fuzzy query
// must return exactly the documents of the terms within the distance (by
// the full edit-distance table), for every distance, swap flag and mode.
TEST(FuzzyTermQuery, ReturnsTheDocumentsOfExactlyTheTermsWithinTheDistance) {
  std::vector<std::string> words = fuzzy_query::testing::dictionary_words(2000);
  if (words.empty()) words = fuzzy_query::testing::generated_words(2000, 3);
  words.push_back("caf\xc3\xa9");      // café
  words.push_back("\xe6\x97\xa5\xe6\x9c\xac");  // 日本
  // The fixed seed repeats the same draws on each run over the same word list.
  std::mt19937 rng(17);
  const DocId max_doc = 500;
  std::map<std::string, std::vector<DocId>> postings;
  for (const std::string& w : words) {
    // The set sorts the one to three draws and drops repeats, so a term can end up with fewer
    // documents than were drawn.
    std::set<DocId> docs;
    for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i) docs.insert(rng() % max_doc);
    postings[w] = std::vector<DocId>(docs.begin(), docs.end());
  }
  const TermsSegment seg(max_doc, {{FIELD, postings}});

  // Fixed edge cases: "cafe" is one replacement from café, and 日 is both a beginning of 日本 and one
  // insertion away from it. The empty text is at distance 0 from every term in prefix mode, and
  // otherwise at the term's length.
  std::vector<std::string> texts = {"cafe", "\xe6\x97\xa5", ""};
  for (int i = 0; i < 25; ++i) {
    std::string t = words[rng() % words.size()];
    // About half the texts get one byte overwritten with a random letter, and about a third are
    // cut short, a 7-byte word to 4 bytes, to give near misses and beginnings.
    if (!t.empty() && rng() % 2) t[rng() % t.size()] = static_cast<char>('a' + rng() % 26);
    if (rng() % 3 == 0) t = t.substr(0, t.size() / 2 + 1);
    texts.push_back(t);
  }
  std::vector<std::vector<std::uint32_t>> term_chars;
  // Decoded once, in the map's order, so that position t here and in distances belongs to the same
  // term.
  for (const auto& entry : postings) term_chars.push_back(fuzzy_query::testing::decode(entry.first));
  for (const std::string& text : texts) {
    const std::vector<std::uint32_t> text_chars = fuzzy_query::testing::decode(text);
    for (const bool swaps : {false, true}) {
      for (const bool prefix : {false, true}) {
        // The distance of every term, in the order of postings; each bound below reads it.
        std::vector<std::uint32_t> distances;
        for (const auto& chars : term_chars) {
          distances.push_back(fuzzy_query::testing::edit_distance(chars, text_chars, swaps, prefix));
        }
        for (std::uint8_t d = 0; d <= 2; ++d) {
          // Terms can share documents; the set merges them and gives the ascending order in which
          // the scorer hands them out.
          std::set<DocId> want;
          std::size_t t = 0;
          for (const auto& [term, docs] : postings) {
            // The index must move on for every term, matching or not, or the later distances would
            // be read for the wrong terms.
            if (distances[t++] <= d) want.insert(docs.begin(), docs.end());
          }
          const FuzzyTermQuery query(schema::Term::from_field_text(FIELD, text), d, swaps, prefix);
          ASSERT_EQ(matches(query, seg), std::vector<DocId>(want.begin(), want.end()))
              << "text " << text << " d=" << int(d) << " swaps=" << swaps << " prefix=" << prefix;
        }
      }
    }
  }
}

// A JSON term is searched under its own path only: keys of a sibling or a
// child path stay out even when they are within the distance.
TEST(FuzzyTermQuery, JsonTermsStayOnTheirPath) {
  // Lays out an index key as path, zero byte, type code and value. The zero is appended as a char,
  // since a string literal would end at it.
  auto key = [](std::string_view path, std::string_view typed_value) {
    std::string k(path);
    k += '\0';
    k += typed_value;
    return k;
  };
  // The child path literal is split so that c is not read as another hex digit of the escape. The
  // U64 key states its length of 9 because its zero bytes would otherwise end the string.
  const std::map<std::string, std::vector<DocId>> postings = {
      {key("a", "sfoo"), {1}},
      {key("a", "sfop"), {2}},
      {key("a", "sbar"), {3}},
      {key("b", "sfoo"), {4}},           // sibling, distance 1 from the query's key
      {key("a\x01" "c", "sfoo"), {5}},  // child path
      {key("a", std::string("u\0\0\0\0\0\0\0\x05", 9)), {6}},
  };
  const TermsSegment seg(10, {{FIELD, postings}});
  schema::Term term = json_term("a");
  term.append_type_and_str("foo");
  // "sfop" is one replacement away and "sbar" three. Document 4 is also at distance 1, through its
  // path letter, and only the path limit keeps it out.
  EXPECT_EQ(matches(FuzzyTermQuery(term, 1, true), seg), (std::vector<DocId>{1, 2}));
  EXPECT_EQ(matches(FuzzyTermQuery(term, 0, true), seg), (std::vector<DocId>{1}));
  // Even the best beginning of the "sbar" key, the one ending at s, lacks three letters, so
  // distance 2 does not reach document 3.
  EXPECT_EQ(matches(FuzzyTermQuery(term, 2, true, true), seg), (std::vector<DocId>{1, 2}));
  // A JSON term without a path end searches the whole field.
  const schema::Term no_end = schema::Term::with_bytes_and_field_and_payload(schema::Type::Json, FIELD, "b");
  // At distance 0 a key has to begin with b, which leaves document 4.
  EXPECT_EQ(matches(FuzzyTermQuery(no_end, 0, true, true), seg), (std::vector<DocId>{4}));
  // One insertion turns the empty beginning of a key into "b", so every key matches.
  EXPECT_EQ(matches(FuzzyTermQuery(no_end, 1, true, true), seg), (std::vector<DocId>{1, 2, 3, 4, 5, 6}));
  const std::unique_ptr<AutomatonWeight<DfaWrapper>> weight = FuzzyTermQuery(term, 1, true).specialized_weight();
  // The path handed to the weight includes its end byte, which is what keeps child paths of a out.
  EXPECT_EQ(weight->json_path_bytes(), (std::vector<std::uint8_t>{'a', 0}));
}

}  // namespace
}  // namespace scrivel::query::fuzzy_query::fuzzy_term_query_test
