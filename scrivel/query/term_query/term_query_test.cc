/*
 * Checks term queries end to end: each test writes a small index, builds a weight with or without
 * scoring, and compares the documents and scores it reports with worked or independently computed
 * values. Fixture supplies the index and weights, while for_each_of and pruned_of collect what a
 * weight passes to its callbacks. The later tests compare the pruned walk with the plain one, so
 * for_each serves as their reference. Documents are numbered in the order they are added, which
 * the expected ids rely on.
 */
#include "scrivel/query/term_query/term_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/collector/top_docs.h"
#include "scrivel/error/error.h"
#include "scrivel/query/written_index_testing.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/text_options.h"
#include "src/base/base_testing.h"

namespace scrivel::query::term_query_test {
namespace {

using ruvonex::base::testing::error_of;
using schema::Field;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::CompactDoc;
using testing::WrittenIndex;

// lowest() is the most negative finite float; min() would be the smallest positive normal one and
// could hide low scores from the strict comparison.
constexpr float LOWEST = std::numeric_limits<float>::lowest();

schema::TextOptions indexed(IndexRecordOption option, bool norms = true) {
  return schema::TextOptions().set_indexing_options(
      schema::TextFieldIndexing().set_index_option(option).set_fieldnorms(norms).set_tokenizer("default"));
}

std::vector<CompactDoc> docs_of(Field field, const std::vector<std::string>& texts) {
  std::vector<CompactDoc> docs;
  for (const std::string& text : texts) {
    // An empty text still adds a document, so it counts toward the number of documents and lowers
    // the average length without adding a token.
    docs.emplace_back();
    docs.back().add_field_value(field, std::string_view(text));
  }
  return docs;
}

struct Fixture {
  // The body field must be looked up after the index exists; this holds because index is declared
  // before body, and members are initialized in declaration order.
  explicit Fixture(IndexRecordOption option = IndexRecordOption::WithFreqs, bool norms = true)
      : index([&] {
          schema::SchemaBuilder builder;
          builder.add_text_field("body", indexed(option, norms));
          // This field is neither indexed nor fast, so a term query has neither a dictionary nor a
          // column to answer from.
          builder.add_text_field("stored", schema::TextOptions().set_stored());
          return builder.build();
        }()),
        body(index.schema().get_field("body")) {}

  EnableScoring scoring() const { return index.scoring(); }
  EnableScoring no_scoring() const { return EnableScoring::disabled_from_schema(index.schema()); }
  WeightPtr weight(const std::string& word, bool scored = true) const {
    // The query is a temporary that dies on return, so the tests also depend on a weight outliving
    // the query that made it.
    return TermQuery(Term::from_field_text(body, word), IndexRecordOption::WithFreqs)
        .weight(scored ? scoring() : no_scoring());
  }

  WrittenIndex index;
  Field body;
};

std::vector<std::pair<DocId, Score>> for_each_of(const Weight& weight, const SegmentReader& segment) {
  std::vector<std::pair<DocId, Score>> out;
  weight.for_each(segment, [&](DocId d, Score s) { out.emplace_back(d, s); });
  return out;
}

std::vector<std::pair<DocId, Score>> pruned_of(const Weight& weight, const SegmentReader& segment,
                                               Score threshold) {
  std::vector<std::pair<DocId, Score>> out;
  weight.for_each_pruning(threshold, segment, [&](DocId d, Score s) {
    out.emplace_back(d, s);
    // Returning the same threshold keeps it fixed for the whole walk, so the expected result is a
    // plain filter over all scores. A real top-k collector would raise it as hits arrive.
    return threshold;
  });
  return out;
}

// The BM25 worked example: 10 documents, 30 tokens, the term in 2 of them.
TEST(TermQuery, ScoresFollowBm25) {
  Fixture f;
  // The lengths 3, 10, 10 and 7 plus six empty texts make 30 tokens over 10 documents, an average
  // of 3. The idf is ln(1 + (10 - 2 + 0.5) / (2 + 0.5)) = ln 4.4, about 1.4816.
  f.index.add_segment(docs_of(f.body, {"x a b", "x q q q q q q q q q", "y y y y y y y y y y", "z z z z z z z",
                                       "", "", "", "", "", ""}));
  const WeightPtr w = f.weight("x");
  const auto got = for_each_of(*w, f.index.segment(0));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 0u);
  EXPECT_FLOAT_EQ(got[0].second, 1.4816046f);  // 3 tokens, tf 1: exactly the idf
  EXPECT_EQ(got[1].first, 1u);
  // With k1 = 1.2 and b = 0.75 the length part is 1.2 * (0.25 + 0.75 * 10 / 3) = 3.3, so the score
  // is 1.4816 * 2.2 / (1 + 3.3), about 0.758.
  EXPECT_FLOAT_EQ(got[1].second, 0.75803024f);  // 10 tokens, tf 1

  // tf 2 in a 3-token document.
  Fixture g;
  g.index.add_segment(docs_of(g.body, {"x x b", "x q q q q q q q q q", "y y y y y y y y y y", "z z z z z z z",
                                       "", "", "", "", "", ""}));
  // The average and idf are unchanged, and at average length the factor is 2 * 2.2 / (2 + 1.2) =
  // 1.375, which times 1.4816 gives about 2.037.
  EXPECT_FLOAT_EQ(for_each_of(*g.weight("x"), g.index.segment(0))[0].second, 2.0372062f);

  // A boost multiplies every score.
  TermOrEmptyOrAllScorer boosted = static_cast<const TermWeight&>(*w).specialized_scorer(f.index.segment(0), 2.0f);
  // A new scorer already stands on its first match, here document 0, so score() is valid without
  // an advance. std::get also checks that a scored term yields a TermScorer, as it throws for the
  // other alternatives.
  EXPECT_FLOAT_EQ(std::get<TermScorer>(boosted).score(), 2.0f * 1.4816046f);
}

TEST(TermQuery, ExplainCountAndDebugText) {
  Fixture f;
  f.index.add_segment(docs_of(f.body, {"a", "x a b", "a", "x", "a"}));
  const TermQuery q(Term::from_field_text(f.body, "x"), IndexRecordOption::WithFreqs);
  EXPECT_EQ(q.debug_text(), "TermQuery(Term(field=0, type=Str, \"x\"))");
  const WeightPtr w = q.weight(f.scoring());
  const Explanation e = w->explain(f.index.segment(0), 1);
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  // The first reported match is document 1, the one explained above, so the explanation must agree
  // with the score the walk gives.
  EXPECT_FLOAT_EQ(e.value(), for_each_of(*w, f.index.segment(0))[0].second);
  ASSERT_TRUE(e.context().has_value());
  EXPECT_EQ(e.context()->at(0), "Term=Term(field=0, type=Str, \"x\")");
  // These ids cover a document before the first match, one between matches, one after the last
  // match, and one past the segment's five documents.
  for (DocId missing : {0u, 2u, 4u, 9u}) {
    EXPECT_EQ(error_of<error::ScrivelError>([&] { w->explain(f.index.segment(0), missing); }),
              "An invalid argument was passed: 'Document #(" + std::to_string(missing) + ") does not match'");
  }
  EXPECT_EQ(w->count(f.index.segment(0)), 2u);
  EXPECT_EQ(q.count(f.index.searcher(), f.index.schema()), 2u);
  int visits = 0;
  q.query_terms([&](const Term& t, bool positions) {
    ++visits;
    EXPECT_EQ(t, q.term());
    EXPECT_FALSE(positions);
  });
  EXPECT_EQ(visits, 1);
}

TEST(TermQuery, AbsentTermMatchesNothing) {
  Fixture f;
  f.index.add_segment(docs_of(f.body, {"a", "b"}));
  // Both modes must end in the empty scorer: the missing dictionary entry is noticed before the
  // match-all shortcut and before any postings are read.
  for (const bool scored : {true, false}) {
    const WeightPtr w = f.weight("x", scored);
    const SegmentReader& segment = f.index.segment(0);
    EXPECT_EQ(w->scorer(segment, 1.0f)->doc(), END_OF_DOCS);
    EXPECT_EQ(w->count(segment), 0u);
    EXPECT_TRUE(for_each_of(*w, segment).empty());
    int batches = 0;
    w->for_each_no_score(segment, [&](std::span<const DocId>) { ++batches; });
    // No match means no callback at all, rather than one call with an empty batch.
    EXPECT_EQ(batches, 0);
    EXPECT_TRUE(pruned_of(*w, segment, LOWEST).empty());
  }
}

// Scoring off and the term in every document (two deleted): the match-all
// scorer answers, counting skips the deleted, pruning is refused.
TEST(TermQuery, UnscoredTermInEveryDocument) {
  Fixture f;
  // Deleting documents 3 and 7 leaves the term's document frequency at 10, equal to the segment's
  // size, so the match-all shortcut still applies.
  f.index.add_segment(docs_of(f.body, std::vector<std::string>(10, "x")), {3, 7});
  const WeightPtr w = f.weight("x", false);
  const SegmentReader& segment = f.index.segment(0);
  EXPECT_EQ(w->count(segment), 8u);
  const auto all = for_each_of(*w, segment);
  // for_each reports deleted documents too; leaving them out is up to the caller, whereas count
  // above already does so.
  ASSERT_EQ(all.size(), 10u);
  for (DocId d = 0; d < 10; ++d) EXPECT_EQ(all[d], std::make_pair(d, 1.0f));
  EXPECT_EQ(error_of<error::ScrivelError>([&] { pruned_of(*w, segment, LOWEST); }),
            "An invalid argument was passed: 'for each pruning should only be called if scoring is enabled'");
  // Scored, the same term goes through its postings and BM25.
  const WeightPtr scored = f.weight("x");
  EXPECT_EQ(for_each_of(*scored, segment).size(), 10u);
  EXPECT_EQ(scored->count(segment), 8u);
}

TEST(TermQuery, FieldThatIsNotIndexed) {
  Fixture f;
  const TermQuery q(Term::from_field_text(f.index.schema().get_field("stored"), "x"), IndexRecordOption::Basic);
  // The field has no column either, so the unscored mode cannot fall back to one and must fail
  // with the same error as the scored mode.
  for (const EnableScoring& mode : {f.scoring(), f.no_scoring()}) {
    EXPECT_EQ(error_of<error::ScrivelError>([&] { q.weight(mode); }),
              "Schema error: 'Field \"stored\" is not indexed.'");
  }
}

// A fast field without a dictionary: unscored, its column answers the term;
// scored, it is still a field that is not indexed.
TEST(TermQuery, FastFieldThatIsNotIndexed) {
  schema::SchemaBuilder builder;
  const Field number = builder.add_field(
      schema::FieldEntry("number", schema::FieldType::u64(schema::NumericOptions().set_fast())));
  const Field tag = builder.add_text_field("tag", schema::TextOptions().set_fast(schema::TokenizerName("raw")));
  WrittenIndex index(builder.build());
  std::vector<CompactDoc> docs(6);
  const std::vector<std::uint64_t> numbers = {7, 3, 7, 0, 9, 7};
  // Document 4 gets no tag because empty strings are skipped below, and the raw tokenizer keeps
  // "B" apart from "b", so document 5 must not match "b".
  const std::vector<std::string> tags = {"b", "a", "b", "bb", "", "B"};
  for (DocId d = 0; d < docs.size(); ++d) {
    docs[d].add_field_value(number, schema::document::OwnedValue::u64(numbers[d]));
    if (!tags[d].empty()) docs[d].add_field_value(tag, std::string_view(tags[d]));
  }
  // Document 5 holds the number 7 but is deleted: the walk still lists it for that term, while the
  // count does not.
  index.add_segment(std::move(docs), {5});
  const EnableScoring no_scoring = EnableScoring::disabled_from_schema(index.schema());
  const std::vector<std::pair<Term, std::vector<DocId>>> cases = {
      {Term::from_field_u64(number, 7), {0, 2, 5}}, {Term::from_field_u64(number, 0), {3}},
      {Term::from_field_u64(number, 8), {}},        {Term::from_field_text(tag, "b"), {0, 2}},
      {Term::from_field_text(tag, "bb"), {3}},      {Term::from_field_text(tag, "c"), {}},
  };
  for (const auto& [term, expected] : cases) {
    SCOPED_TRACE(term.debug());
    const TermQuery q(term, IndexRecordOption::WithFreqs);
    const WeightPtr w = q.weight(no_scoring);
    std::vector<DocId> got;
    for (const auto& [doc, score] : for_each_of(*w, index.segment(0))) {
      got.push_back(doc);
      // Answers from the column carry the constant score 1, like those of the match-all scorer.
      EXPECT_EQ(score, 1.0f);
    }
    EXPECT_EQ(got, expected);
    // For the number 7 the expected documents are 0, 2 and 5, of which two are alive.
    const auto alive =
        static_cast<std::uint32_t>(std::count_if(expected.begin(), expected.end(), [](DocId d) { return d != 5; }));
    EXPECT_EQ(w->count(index.segment(0)), alive);
    const std::string name = term.field() == number ? "number" : "tag";
    EXPECT_EQ(error_of<error::ScrivelError>([&] { q.weight(index.scoring()); }),
              "Schema error: 'Field \"" + name + "\" is not indexed.'");
  }
  // The placeholder term (field 0, type byte 0) carries no type at all.
  EXPECT_EQ(error_of<error::ScrivelError>(
                [&] { TermQuery(Term::with_capacity(0), IndexRecordOption::Basic).weight(no_scoring); }),
            "Internal error: 'The term has an invalid type code'");
}

// Pruning reports exactly the documents above the threshold in force; a
// threshold above every bound reports nothing; the lowest float reports
// every document once, in order, with the scores for_each gives.
TEST(TermQuery, PruningAgainstThresholds) {
  // The four combinations vary frequencies and norms because TermScorer derives its maximum score,
  // and whether stored block pairs apply, from both. Each must prune without losing a document.
  for (const IndexRecordOption option : {IndexRecordOption::Basic, IndexRecordOption::WithFreqs}) {
    for (const bool norms : {true, false}) {
      Fixture f(option, norms);
      // The fixed seed gives the same texts on every run, since the standard defines this engine's
      // output exactly.
      std::mt19937 rng(7);
      std::vector<std::string> texts;
      for (int d = 0; d < 700; ++d) {
        std::string text;
        const int len = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < len; ++i) text += rng() % 5 == 0 ? "x " : "y ";
        texts.push_back(text);
      }
      f.index.add_segment(docs_of(f.body, texts));
      const WeightPtr w = f.weight("x");
      const SegmentReader& segment = f.index.segment(0);
      const auto all = for_each_of(*w, segment);
      // More than 300 matches spread the postings over several blocks, so there is something to
      // skip; a single block would hardly test the bounds.
      ASSERT_GT(all.size(), 300u);
      EXPECT_EQ(pruned_of(*w, segment, LOWEST), all);
      EXPECT_TRUE(pruned_of(*w, segment, 1e30f).empty());
      for (const float q : {0.5f, 0.9f, 0.99f}) {
        std::vector<float> scores;
        for (const auto& [d, s] : all) scores.push_back(s);
        std::sort(scores.begin(), scores.end());
        // The threshold is itself a score that occurs, so documents tied with it test that the
        // comparison is strict: they must be left out.
        const float threshold = scores[static_cast<std::size_t>(q * static_cast<float>(scores.size()))];
        std::vector<std::pair<DocId, Score>> above;
        for (const auto& e : all) {
          if (e.second > threshold) above.push_back(e);
        }
        EXPECT_EQ(pruned_of(*w, segment, threshold), above) << option.debug_name() << " norms " << norms;
      }
    }
  }
}

// A segment's writer picks each block's best pair under the segment's own
// average length. Here the short segment's second block stores the pair of a
// one-word document, while under the index-wide average (raised by a
// segment of long documents) its long document with ten occurrences scores
// highest of all. Its block must not be skipped once the first block has
// set the threshold.
TEST(TermQuery, BlockBoundsHoldUnderTheIndexAverage) {
  Fixture f;
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "y ";
  // These documents lack the term, but their 40000 tokens lift the index-wide average to about
  // 88.6, against 423 / 256, about 1.65, in the second segment.
  f.index.add_segment(docs_of(f.body, std::vector<std::string>(200, long_text)));
  std::vector<std::string> texts(128, "x x");
  for (int d = 0; d < 128; ++d) texts.push_back("x");
  // Ten occurrences in 40 tokens: under the index-wide average the frequency part is about 0.93,
  // against 0.86 for "x x" and 0.76 for "x". Under the segment's own average the single "x" beats
  // it, about 0.54 to 0.31.
  texts[200] = "x x x x x x x x x x";
  for (int i = 0; i < 30; ++i) texts[200] += " z";
  f.index.add_segment(docs_of(f.body, texts));
  const TermQuery q(Term::from_field_text(f.body, "x"), IndexRecordOption::WithFreqs);
  // With a limit of 1, the first block's "x x" hits already set the threshold. A bound taken from
  // the one-word pair would fall below it and lose document 200.
  const auto top = collector::TopDocs::with_limit(1).search(q, f.index.statistics(), f.index.searcher(), f.index.schema());
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].second, (DocAddress{1, 200}));
  std::vector<std::pair<DocId, Score>> all = for_each_of(*f.weight("x"), f.index.segment(1));
  // Every document of this segment contains the term, so position 200 in the list is also document
  // 200.
  EXPECT_FLOAT_EQ(top[0].first, all[200].second);
}

}  // namespace
}  // namespace scrivel::query::term_query_test
