/*
 * Checks how a regex query turns a field's terms into constant-score documents, over segments
 * built from literal term lists. Weights from regex_weight have their scorers drained and their
 * counts, explanations and pruning compared with expected values. Other cases cover the prefix
 * bound, ownership of the shared expression, segments with nothing to match, and postings that
 * name a document outside their segment.
 */
#include "scrivel/query/automaton_weight.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/query/inverted_index_testing.h"
#include "scrivel/query/regex_query.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "src/base/bytes.h"
#include "src/base/base_testing.h"

namespace scrivel::query::automaton_weight_test {
namespace {

using ruvonex::base::testing::error_of;
using testing::drain;
using testing::TermsSegment;

const schema::Field FIELD(0);

// A segment of max_doc documents whose field 0 holds these terms.
TermsSegment segment(DocId max_doc, const testing::FieldPostings& postings, const std::vector<DocId>& deleted = {}) {
  return TermsSegment(max_doc, {{FIELD, postings}}, deleted);
}

std::unique_ptr<Weight> regex_weight(const char* pattern) {
  return RegexQuery(std::make_shared<const fst::regex::Regex>(pattern), FIELD)
      .weight(EnableScoring::disabled_from_schema(schema::SchemaBuilder().build()));
}

std::vector<DocId> matches(const Weight& weight, const SegmentReader& seg) {
  ScorerPtr scorer = weight.scorer(seg, 1.0f);
  return drain(*scorer);
}

TEST(PrefixEnd, RaisesTheLastByteBelow0xFF) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes prefix;
    std::optional<Bytes> end;
  };
  // A 0x00 byte is raised like any other, while {0x61, 0xFF} gets shorter: the 0xFF is dropped and
  // 0x61 becomes 0x62.
  for (const Case& c : std::vector<Case>{{{0x61, 0x62}, Bytes{0x61, 0x63}},
                                         {{0x61, 0xFF}, Bytes{0x62}},
                                         {{0x61, 0x00}, Bytes{0x61, 0x01}},
                                         {{0xFF, 0xFF}, std::nullopt},
                                         {{}, std::nullopt}}) {
    EXPECT_EQ(prefix_end(c.prefix), c.end);
  }
}

TEST(RegexQuery, MatchesWholeTermsOnly) {
  // "ab" also occurs inside "abc" and "cab", so a substring or prefix match would add documents 2
  // and 3 to the first case.
  const TermsSegment seg = segment(10, {{"ab", {1}}, {"abc", {2}}, {"cab", {3}}, {"b", {4, 5}}, {"", {6}}});
  struct Case {
    const char* pattern;
    std::vector<DocId> docs;
  };
  for (const Case& c : std::vector<Case>{{"ab", {1}},
                                         {".*", {1, 2, 3, 4, 5, 6}},  // every term, the empty one too
                                         {"a.*", {1, 2}},
                                         {"[bc].*", {3, 4, 5}},
                                         {"x", {}}}) {
    EXPECT_EQ(matches(*regex_weight(c.pattern), seg), c.docs) << c.pattern;
  }
  EXPECT_EQ(regex_weight("x")->count(seg), 0u);
}

TEST(RegexQuery, CopiesShareTheCompiledExpression) {
  auto regex = std::make_shared<const fst::regex::Regex>("a+");
  auto original = std::make_unique<RegexQuery>(regex, FIELD);
  QueryPtr copy = original->box_clone();
  EXPECT_EQ(dynamic_cast<RegexQuery&>(*copy).regex(), regex);
  // With the original and the local pointer gone, the copy has to keep the expression alive by
  // itself for the weight below to work.
  original.reset();
  regex.reset();
  const TermsSegment seg = segment(3, {{"aa", {2}}});
  EXPECT_EQ(matches(*copy->weight(EnableScoring::disabled_from_schema(schema::SchemaBuilder().build())), seg),
            std::vector<DocId>{2});
  bool reported = false;
  copy->query_terms([&](const schema::Term&, bool) { reported = true; });
  EXPECT_FALSE(reported);
}

// Documents of several accepted terms come once each, in order, over
// several postings blocks; deleted ones stay in the set but not in counts.
TEST(AutomatonWeight, UnionOfAcceptedTermsAsConstantScores) {
  std::vector<DocId> evens, threes;
  for (DocId d = 0; d < 700; d += 2) evens.push_back(d);
  for (DocId d = 0; d < 700; d += 3) threes.push_back(d);
  // 350 even documents and 234 multiples of three overlap in 117, so the union holds 467. Document
  // 1 has only "other", which the pattern rejects. The deleted documents 0, 3 and 4 all lie in the
  // union, hence the count of 464.
  const TermsSegment seg = segment(700, {{"even", evens}, {"ever", threes}, {"other", {1}}}, {0, 3, 4});
  const std::unique_ptr<Weight> weight = regex_weight("eve.");
  std::vector<DocId> want;
  for (DocId d = 0; d < 700; ++d) {
    if (d % 2 == 0 || d % 3 == 0) want.push_back(d);
  }
  EXPECT_EQ(matches(*weight, seg), want);
  EXPECT_EQ(weight->count(seg), want.size() - 3);

  for (const float boost : {0.0f, 1.0f, 2.5f}) {
    ScorerPtr scorer = weight->scorer(seg, boost);
    EXPECT_EQ(scorer->size_hint(), want.size());
    for (DocId d = scorer->doc(); d != END_OF_DOCS; d = scorer->advance()) ASSERT_EQ(scorer->score(), boost);
  }

  // explain: 1.0 for a match whatever the boost, an error otherwise.
  const Explanation e = weight->explain(seg, 6);
  EXPECT_EQ(e.value(), 1.0f);
  EXPECT_EQ(e.description(), "AutomatonScorer");
  // 1 and 697 are inside the segment but in neither accepted list; seeking 697 lands on 698, which
  // must not pass for a match. 700 is the first id past the segment.
  for (const DocId d : {DocId{1}, DocId{697}, DocId{700}, END_OF_DOCS}) {
    EXPECT_EQ(error_of<error::ScrivelError>([&] { weight->explain(seg, d); }),
              "An invalid argument was passed: 'Document does not exist'")
        << d;
  }

  // Pruning: every document scores 1.0, so once the threshold reaches 1.0
  // nothing more is offered.
  std::vector<DocId> offered;
  // The third call, for document 3, returns 1.0; a score of 1.0 does not exceed that, so document
  // 4 is not offered. Deleted documents 0 and 3 still reach the callback.
  weight->for_each_pruning(0.5f, seg, [&](DocId d, Score) {
    offered.push_back(d);
    return offered.size() < 3 ? 0.5f : 1.0f;
  });
  EXPECT_EQ(offered, (std::vector<DocId>{0, 2, 3}));
}

TEST(AutomatonWeight, EmptyFieldsAndSegments) {
  const std::unique_ptr<Weight> weight = regex_weight("a.*");
  // In turn: no documents and no field, documents without the field, a field without terms, and a
  // term the pattern rejects. Each scorer must already stand at END_OF_DOCS before any advance.
  for (const TermsSegment& seg : {TermsSegment(0, {}), TermsSegment(100, {}), segment(0, {}), segment(50, {{"zz", {4}}})}) {
    ScorerPtr scorer = weight->scorer(seg, 1.0f);
    EXPECT_EQ(scorer->doc(), END_OF_DOCS);
    EXPECT_EQ(scorer->size_hint(), 0u);
  }
}

// A damaged postings list naming a document at or beyond the segment's size
// is reported, never written past the bit set.
TEST(AutomatonWeight, DocumentsBeyondTheSegmentAreCorruption) {
  for (const DocId max_doc : {DocId{64}, DocId{65}, DocId{100}}) {
    // max_doc itself is the smallest id out of range, so this fails if the check lets equality
    // through. The error surfaces from scorer() because the bit set is filled before the scorer
    // exists.
    const TermsSegment seg = segment(max_doc, {{"a", {1, 2}}, {"b", {3, max_doc}}});
    const std::string message = error_of<error::ScrivelError>([&] { regex_weight(".*")->scorer(seg, 1.0f); });
    EXPECT_NE(message.find("Postings hold document " + std::to_string(max_doc)), std::string::npos) << message;
    // A weight whose terms stay below the size is unaffected.
    EXPECT_EQ(matches(*regex_weight("a"), seg), (std::vector<DocId>{1, 2}));
  }
}

}  // namespace
}  // namespace scrivel::query::automaton_weight_test
