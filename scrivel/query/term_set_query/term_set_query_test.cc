/*
 * Checks the term set query against small in-memory segments whose postings are spelled out or
 * drawn at random. Random rounds compare the documents and the count with a union built from plain
 * sets, while fixed cases pin down the scores, the reported terms, the debug text and the errors.
 * Queries are bound through a schema alone, with scoring disabled, and the scorer is then walked
 * to its end.
 */
#include "scrivel/query/term_set_query/term_set_query.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/query/inverted_index_testing.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::query::term_set_query_test {
namespace {

using ruvonex::base::testing::error_of;
using testing::drain;
using testing::TermsSegment;

// The numbers must agree with the field order of testing::terms_schema(), where field 2 is named
// "stored" and is not indexed.
const schema::Field TEXT(0);
const schema::Field TITLE(1);
const schema::Field STORED(2);

schema::Term text_term(schema::Field field, std::string_view value) {
  return schema::Term::from_field_text(field, value);
}

// The static schema is built on the first call and lives until the program ends, so it outlasts
// the EnableScoring made from it.
EnableScoring no_scoring() {
  static const schema::Schema schema = testing::terms_schema();
  return EnableScoring::disabled_from_schema(schema);
}

// Scores of every document the query's scorer hands out.
std::vector<std::pair<DocId, Score>> scored(const TermSetQuery& query, const SegmentReader& seg, Score boost) {
  // The temporary weight dies at the end of this statement, so the scorer must work without it.
  ScorerPtr scorer = query.weight(no_scoring())->scorer(seg, boost);
  std::vector<std::pair<DocId, Score>> out;
  for (DocId d = scorer->doc(); d != END_OF_DOCS; d = scorer->advance()) out.emplace_back(d, scorer->score());
  return out;
}

// Random terms over two fields against a plain OR of the wanted terms'
// documents; wanted terms the segment lacks cost nothing.
TEST(TermSetQuery, MatchesThePlainOrOfItsTerms) {
  // The fixed seed makes each run draw the same rounds, so a failing round number can be
  // reproduced.
  std::mt19937 rng(23);
  for (int round = 0; round < 30; ++round) {
    // At least one document, which keeps rng() % max_doc below from dividing by zero.
    const DocId max_doc = 1 + rng() % 400;
    std::map<schema::Field, testing::FieldPostings> fields;
    for (const schema::Field field : {TEXT, TITLE}) {
      for (int t = 0; t < 40; ++t) {
        // One to three letters out of four give 4 + 16 + 64 = 84 possible keys, so 40 draws often
        // repeat one; a later draw that has documents replaces the earlier postings.
        std::string key(1 + rng() % 3, 'a');
        for (char& c : key) c = static_cast<char>('a' + rng() % 4);
        std::set<DocId> docs;
        // The set sorts the ids and drops repeats, giving strictly increasing postings.
        for (int i = static_cast<int>(rng() % 200); i > 0; --i) docs.insert(rng() % max_doc);
        if (!docs.empty()) fields[field][key] = std::vector<DocId>(docs.begin(), docs.end());
      }
    }
    const TermsSegment seg(max_doc, fields);
    std::vector<schema::Term> wanted;
    std::set<DocId> want;
    // Zero to eleven terms from the same 84 keys, so empty queries, repeated terms and terms
    // absent from the segment can all occur.
    for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
      const schema::Field field = rng() % 2 ? TEXT : TITLE;
      std::string key(1 + rng() % 3, 'a');
      for (char& c : key) c = static_cast<char>('a' + rng() % 4);
      wanted.push_back(text_term(field, key));
      if (const auto it = fields[field].find(key); it != fields[field].end())
        want.insert(it->second.begin(), it->second.end());
    }
    const TermSetQuery query(wanted);
    ScorerPtr scorer = query.weight(no_scoring())->scorer(seg, 1.0f);
    ASSERT_EQ(drain(*scorer), std::vector<DocId>(want.begin(), want.end())) << "round " << round;
    // drain has used up the scorer, so the count starts from a new weight. A document held by
    // several wanted terms must count once.
    ASSERT_EQ(query.weight(no_scoring())->count(seg), want.size());
  }
}

TEST(TermSetQuery, RepeatsAreDroppedAndScoresAreConstant) {
  // Document 4 is in three of the postings lists, which makes it the one that shows whether
  // matches are merged.
  const TermsSegment seg(10, {{TEXT, {{"a", {1, 4}}, {"b", {4, 7}}, {"", {9}}}}, {TITLE, {{"a", {2, 4}}}}});
  // b, a, b of one field: two terms, each document once, scored with the boost.
  const TermSetQuery one_field({text_term(TEXT, "b"), text_term(TEXT, "a"), text_term(TEXT, "b")});
  std::vector<std::string> reported;
  one_field.query_terms([&](const schema::Term& t, bool positions) {
    EXPECT_FALSE(positions);
    reported.push_back(t.debug());
  });
  // The terms come back sorted, a before b, although b was given first.
  EXPECT_EQ(reported, (std::vector<std::string>{text_term(TEXT, "a").debug(), text_term(TEXT, "b").debug()}));
  EXPECT_EQ(scored(one_field, seg, 2.0f), (std::vector<std::pair<DocId, Score>>{{1, 2.0f}, {4, 2.0f}, {7, 2.0f}}));

  // Two fields: a document found in both comes once, and every score is 1.0.
  const TermSetQuery two_fields({text_term(TEXT, "a"), text_term(TITLE, "a")});
  EXPECT_EQ(scored(two_fields, seg, 2.0f), (std::vector<std::pair<DocId, Score>>{{1, 1.0f}, {2, 1.0f}, {4, 1.0f}}));

  // The empty term is a key like any other; no terms match nothing.
  EXPECT_EQ(scored(TermSetQuery({text_term(TEXT, "")}), seg, 1.0f), (std::vector<std::pair<DocId, Score>>{{9, 1.0f}}));
  EXPECT_TRUE(scored(TermSetQuery({}), seg, 1.0f).empty());

  // Given in the order TITLE x, TEXT b, TEXT a, the terms print by field and then by value.
  EXPECT_EQ(TermSetQuery({text_term(TITLE, "x"), text_term(TEXT, "b"), text_term(TEXT, "a")}).debug_text(),
            "TermSetQuery { terms_map: {Field(0): [Term(field=0, type=Str, \"a\"), Term(field=0, type=Str, \"b\")], "
            "Field(1): [Term(field=1, type=Str, \"x\")]} }");
}

TEST(TermSetQuery, RefusedFieldsAndMixedTypes) {
  // Making the query succeeds; the schema is first consulted in weight(), which throws for STORED
  // although TEXT is fine.
  const TermSetQuery not_indexed({text_term(TEXT, "a"), text_term(STORED, "a")});
  EXPECT_EQ(error_of<error::ScrivelError>([&] { not_indexed.weight(no_scoring()); }),
            "Schema error: 'Field \"stored\" is not indexed.'");
  // Two type codes in one field can put equal keys side by side.
  const TermSetQuery mixed(
      {text_term(TEXT, "a"), schema::Term::with_bytes_and_field_and_payload(schema::Type::Bytes, TEXT, "a")});
  // The builder's text arrives wrapped in a ScrivelError, so only a part of the message is
  // compared.
  const std::string message = error_of<error::ScrivelError>([&] { mixed.weight(no_scoring()); });
  EXPECT_NE(message.find("Error inserting duplicate key"), std::string::npos) << message;
}

}  // namespace
}  // namespace scrivel::query::term_set_query_test
