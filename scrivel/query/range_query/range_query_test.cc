/*
 * Runs range queries over small in-memory segments and compares documents, counts, errors and the
 * chosen weight type with expected values. bound() turns a kind and a key into a query bound,
 * while in_range() applies the same rule to plain strings, which gives the randomized test an
 * answer that does not come from the code under test. weight_of() goes through RangeQuery::weight
 * with scoring disabled; tests that need a key limit build InvertedIndexRangeWeight directly.
 * drain reads a scorer to its end, so size hints and scores are checked before it, and a further
 * check needs a fresh scorer.
 */
#include "scrivel/query/range_query/range_query.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/query/inverted_index_testing.h"
#include "scrivel/query/range_query/range_query_fastfield.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::query::range_query::range_query_test {
namespace {

using common::BoundKind;
using ruvonex::base::testing::error_of;
using schema::Term;
using testing::drain;
using testing::FieldPostings;
using testing::TermsSegment;
using TermBound = common::Bound<Term>;
using Bounds = common::BoundsRange<Term>;

const schema::Field TEXT(0);

const schema::Schema& terms_schema() {
  // Built on first use and kept until the program ends, so the returned reference stays valid
  // however long a weight made from it lives.
  static const schema::Schema schema = testing::terms_schema();
  return schema;
}

WeightPtr weight_of(const RangeQuery& query) {
  return query.weight(EnableScoring::disabled_from_schema(terms_schema()));
}

TermBound bound(BoundKind kind, const std::string& key) {
  // The key is ignored for Unbounded, so callers may pass an empty one. For the other kinds an
  // empty key is a real term that sorts before every other key.
  return kind == BoundKind::Unbounded ? TermBound::unbounded() : TermBound{kind, Term::from_field_text(TEXT, key)};
}

// The reference rule for the randomized test. std::string compares bytes as unsigned values, with
// a prefix before its extensions: for Excluded "b" to Included "c", "b" is out while "ba" and "c"
// are in.
bool in_range(const std::string& key, BoundKind lk, const std::string& lower, BoundKind uk, const std::string& upper) {
  const bool above = lk == BoundKind::Unbounded || (lk == BoundKind::Included ? key >= lower : key > lower);
  const bool below = uk == BoundKind::Unbounded || (uk == BoundKind::Included ? key <= upper : key < upper);
  return above && below;
}

// Lengths 0 to 3 over three letters give only 1 + 3 + 9 + 27 = 40 possible keys, so bounds often
// hit a dictionary key exactly and the empty key turns up as well.
std::string random_key(std::mt19937& rng) {
  std::string key(rng() % 4, 'a');
  for (char& c : key) c = static_cast<char>('a' + rng() % 3);
  return key;
}

// Random dictionaries and bounds of every kind, with and without a limit,
// against a filter over the sorted keys.
TEST(InvertedIndexRangeWeight, MatchesASortedListFilter) {
  // The fixed seed repeats the same sequence on each run, so the round printed by a failure can be
  // reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 25; ++round) {
    // At least 1, because document ids are drawn modulo max_doc.
    const DocId max_doc = 1 + rng() % 300;
    FieldPostings keys;
    for (int t = 0; t < 25; ++t) {
      std::set<DocId> docs;
      // The set drops repeated ids and keeps them ascending, the order in which the postings are
      // then listed.
      for (int i = static_cast<int>(rng() % 30); i > 0; --i) docs.insert(rng() % max_doc);
      // A key without documents is left out of the dictionary, and a key drawn twice keeps only
      // its last list. The map may therefore hold fewer than 25 keys.
      if (!docs.empty()) keys[random_key(rng)] = std::vector<DocId>(docs.begin(), docs.end());
    }
    const TermsSegment segment(max_doc, {{TEXT, keys}});
    for (int q = 0; q < 30; ++q) {
      const auto lk = static_cast<BoundKind>(rng() % 3);
      const auto uk = static_cast<BoundKind>(rng() % 3);
      const std::string lower = random_key(rng);
      // Every fifth query uses one key for both ends, so single-key ranges, and ranges emptied by
      // an excluded end, come up regularly.
      const std::string upper = q % 5 == 0 ? lower : random_key(rng);
      // Limits run from 0 to one more than the number of keys, which covers taking nothing, taking
      // exactly all keys and asking for too many.
      const std::optional<std::uint64_t> limit =
          q % 3 == 0 ? std::optional<std::uint64_t>(rng() % (keys.size() + 2)) : std::nullopt;
      std::set<DocId> want;
      std::uint64_t taken = 0;
      for (const auto& [key, docs] : keys) {
        // The map iterates in key order, so a limit keeps the smallest keys of the range. Keys
        // outside the range do not use up the limit.
        if (!in_range(key, lk, lower, uk, upper) || (limit && taken >= *limit)) continue;
        ++taken;
        want.insert(docs.begin(), docs.end());
      }
      const InvertedIndexRangeWeight weight(TEXT, bound(lk, lower), bound(uk, upper), limit);
      ScorerPtr scorer = weight.scorer(segment, 1.5f);
      // The hint is expected to be exact: a document listed under several matching keys counts
      // once, as in the set.
      ASSERT_EQ(scorer->size_hint(), want.size());
      // An empty result stands on END_OF_DOCS from the start, where score() must not be called.
      if (scorer->doc() != END_OF_DOCS) {
        ASSERT_EQ(scorer->score(), 1.5f);
      }
      ASSERT_EQ(drain(*scorer), std::vector<DocId>(want.begin(), want.end()))
          << "round " << round << " [" << int(lk) << " " << lower << ", " << int(uk) << " " << upper << "] limit "
          << (limit ? std::to_string(*limit) : "none");
    }
  }
}

TEST(RangeQuery, BoundKindsOverOneDictionary) {
  // Document 9 sits under the empty key, so it shows whether a range open below really begins at
  // the first term. Document 3 is deleted, yet scorers still return it.
  const TermsSegment segment(10, {{TEXT, {{"", {9}}, {"a", {1}}, {"b", {2, 3}}, {"c", {4}}, {"d", {5}}}}},
                             /*deleted=*/{3});
  struct Case {
    const char* name;
    TermBound lower, upper;
    std::vector<DocId> want;
  };
  const BoundKind inc = BoundKind::Included, exc = BoundKind::Excluded, open = BoundKind::Unbounded;
  // Bounds need not be dictionary keys: "aa" to "cc" takes in "b" and "c", hence documents 2, 3
  // and 4. Reversed bounds give an empty result, not an error.
  const Case cases[] = {
      {"lower above upper", bound(inc, "c"), bound(inc, "a"), {}},
      {"equal, lower excluded", bound(exc, "b"), bound(inc, "b"), {}},
      {"equal, upper excluded", bound(inc, "b"), bound(exc, "b"), {}},
      {"equal, both included", bound(inc, "b"), bound(inc, "b"), {2, 3}},
      {"from b on", bound(inc, "b"), bound(open, ""), {2, 3, 4, 5}},
      {"after b", bound(exc, "b"), bound(open, ""), {4, 5}},
      {"up to b", bound(open, ""), bound(inc, "b"), {1, 2, 3, 9}},
      {"before b", bound(open, ""), bound(exc, "b"), {1, 9}},
      {"between keys", bound(inc, "aa"), bound(inc, "cc"), {2, 3, 4}},
  };
  for (const Case& c : cases) {
    const RangeQuery query(Bounds{c.lower, c.upper});
    WeightPtr weight = weight_of(query);
    ScorerPtr scorer = weight->scorer(segment, 1.0f);
    EXPECT_EQ(drain(*scorer), c.want) << c.name;
    // Counting leaves the deleted document 3 out.
    const bool has_deleted = std::find(c.want.begin(), c.want.end(), 3u) != c.want.end();
    // For "from b on" the scorer gives four documents, while count on the weight gives 3 because
    // it leaves out the deleted one.
    EXPECT_EQ(weight->count(segment), c.want.size() - (has_deleted ? 1 : 0)) << c.name;
    // A new scorer is needed, since drain has already moved the first one to its end.
    EXPECT_EQ(weight->scorer(segment, 1.0f)->count_including_deleted(), c.want.size()) << c.name;
  }

  // Limits: the first n keys of the range in key order.
  for (const auto& [limit, want] : std::vector<std::pair<std::uint64_t, std::vector<DocId>>>{
           {0, {}}, {1, {9}}, {2, {1, 9}}, {5, {1, 2, 3, 4, 5, 9}}, {6, {1, 2, 3, 4, 5, 9}}}) {
    // Limit 2 takes the keys "" and "a", whose documents 9 and 1 come out in document order, not
    // key order. Five keys exist, so limits 5 and 6 give the same result.
    const InvertedIndexRangeWeight weight(TEXT, bound(open, ""), bound(open, ""), limit);
    ScorerPtr scorer = weight.scorer(segment, 1.0f);
    EXPECT_EQ(drain(*scorer), want) << "limit " << limit;
  }

  // Only the key "b" lies in this range. Document 2 is explained with the constant 1.0, while
  // document 4 is listed under the excluded "c" and so is refused.
  const RangeQuery b(Bounds{bound(inc, "b"), bound(exc, "c")});
  const Explanation explained = weight_of(b)->explain(segment, 2);
  EXPECT_EQ(explained.description(), "RangeQuery");
  EXPECT_EQ(explained.value(), 1.0f);
  EXPECT_EQ(error_of<error::ScrivelError>([&] { weight_of(b)->explain(segment, 4); }),
            "An invalid argument was passed: 'Document #(4) does not match'");
  EXPECT_EQ(b.debug_text(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Included(" + Term::from_field_text(TEXT, "b").debug() +
                "), upper_bound: Excluded(" + Term::from_field_text(TEXT, "c").debug() + ") } }");
}

// Numbers indexed without a column: their 8-byte keys sort like the numbers.
TEST(RangeQuery, NumericKeysFollowNumericOrder) {
  // The values ascend, so the index k serves both as document id and as rank in the expected key
  // order.
  const std::vector<std::int64_t> values = {-1000, -3, 0, 7, 1'000'000};
  FieldPostings keys;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // The dictionary is keyed by the value bytes alone, without the field part of the term.
    keys[std::string(Term::from_field_i64(TEXT, values[k]).serialized_value_payload())] = {static_cast<DocId>(k)};
  }
  const TermsSegment segment(5, {{TEXT, keys}});
  // The negative bound checks that signed values sort below zero as bytes. Excluding -1000 drops
  // document 0, and 7 keeps document 3 but not 1'000'000.
  const RangeQuery query(Bounds{TermBound::excluded(Term::from_field_i64(TEXT, -1000)),
                                TermBound::included(Term::from_field_i64(TEXT, 7))});
  ScorerPtr scorer = weight_of(query)->scorer(segment, 1.0f);
  EXPECT_EQ(drain(*scorer), (std::vector<DocId>{1, 2, 3}));
}

TEST(RangeQuery, DamagedPostingsAndRefusedQueries) {
  // A document id at or beyond max_doc is reported, never written.
  const TermsSegment damaged(4, {{TEXT, {{"a", {1}}, {"b", {2, 4}}}}});
  // An included empty key admits every term yet still counts as a set bound; two unbounded ends
  // would be refused, as checked below.
  const RangeQuery all_keys(Bounds{bound(BoundKind::Included, ""), TermBound::unbounded()});
  try {
    (void)weight_of(all_keys)->scorer(damaged, 1.0f);
    ADD_FAILURE() << "damaged postings were accepted";
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::DataCorruption);
  }

  EXPECT_EQ(error_of<error::ScrivelError>(
                [&] { weight_of(RangeQuery(Bounds{TermBound::unbounded(), TermBound::unbounded()})); }),
            "An invalid argument was passed: 'At least one bound must be set'");

  schema::SchemaBuilder builder;
  const schema::Field json = builder.add_field(
      schema::FieldEntry("json", schema::FieldType::json_object(schema::JsonObjectOptions())));
  schema::JsonObjectOptions fast_options;
  fast_options.set_fast_options(schema::FastFieldTextOptions::is_enabled(true));
  const schema::Field fast_json = builder.add_field(schema::FieldEntry("fast", schema::FieldType::json_object(fast_options)));
  const schema::Field number =
      builder.add_field(schema::FieldEntry("n", schema::FieldType::u64(schema::NumericOptions().set_fast())));
  const schema::Field facet =
      builder.add_field(schema::FieldEntry("facet", schema::FieldType::facet(schema::FacetOptions())));
  const schema::Schema schema = builder.build();
  // Builds a JSON term in two steps: field and path "k" first, then the typed value 1 appended
  // behind them.
  const auto json_term = [](schema::Field field) {
    Term t = Term::from_field_json_path(field, "k", false);
    t.append_type_and_i64(1);
    return t;
  };
  const EnableScoring scoring = EnableScoring::disabled_from_schema(schema);
  EXPECT_EQ(error_of<error::ScrivelError>([&] {
              RangeQuery(Bounds{TermBound::included(json_term(json)), TermBound::unbounded()}).weight(scoring);
            }),
            "An invalid argument was passed: 'RangeQuery on JSON is only supported for fast fields currently'");
  for (const Term& term : {json_term(fast_json), Term::from_field_u64(number, 3)}) {
    // Only the upper end is set here, so the field has to be found from whichever bound carries a
    // term.
    WeightPtr weight = RangeQuery(Bounds{TermBound::unbounded(), TermBound::included(term)}).weight(scoring);
    // The concrete weight type shows which route was chosen; no segment is needed to check it.
    EXPECT_NE(dynamic_cast<FastFieldRangeWeight*>(weight.get()), nullptr);
  }
  // Facets count as fast but are answered from their dictionary.
  WeightPtr facets = RangeQuery(Bounds{TermBound::included(Term::from_facet(facet, schema::Facet::from_text("/a"))),
                                       TermBound::unbounded()})
                         .weight(scoring);
  EXPECT_NE(dynamic_cast<InvertedIndexRangeWeight*>(facets.get()), nullptr);
}

}  // namespace
}  // namespace scrivel::query::range_query::range_query_test
