/*
 * Checks phrase prefix queries against small written indexes: how terms are split, where the
 * expansion must stand, how many expansions count, and what a lone prefix does. Most tests build
 * an index from token lists, make a weight with or without scoring, and compare matches, counts or
 * scores with values worked out by hand. The randomized test gets its expected values from a
 * direct scan of the tokens, so it does not depend on the postings.
 */
#include "scrivel/query/phrase_prefix_query/phrase_prefix_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/query/docset_walk_testing.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/phrase_query/token_segments_testing.h"
#include "scrivel/query/written_index_testing.h"
#include "scrivel/schema/text_options.h"
#include "src/base/base_testing.h"

namespace scrivel::query::phrase_prefix_query_test {
namespace {

using schema::Field;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::CompactDoc;
using testing::Model;
using testing::WrittenIndex;
using testing::Tokens;
using Words = std::vector<std::pair<std::uint64_t, std::string>>;

// These ids are the order in which body_schema adds its fields, so the two must change together.
constexpr Field BODY(0);
constexpr Field FREQS(1);

template <typename F>
std::string error_of(F&& f) {
  return ruvonex::base::testing::error_of<error::ScrivelError>(std::forward<F>(f));
}

// Two text fields that differ only in their index option: the first has positions, the second only
// frequencies. Running one query against both shows which paths need positions.
schema::Schema body_schema() {
  schema::SchemaBuilder builder;
  for (const auto& [name, option] : {std::pair{"body", IndexRecordOption::WithFreqsAndPositions},
                                     std::pair{"freqs", IndexRecordOption::WithFreqs}}) {
    builder.add_text_field(name, schema::TextOptions().set_indexing_options(
                                     schema::TextFieldIndexing().set_index_option(option).set_tokenizer("default")));
  }
  return builder.build();
}

// Joins each token list with spaces and puts the same text in both fields, so a token's index in
// the list is meant to be its position in the field. The reference scan relies on this.
std::vector<CompactDoc> docs_of(const std::vector<Tokens>& docs) {
  std::vector<CompactDoc> out;
  for (const Tokens& tokens : docs) {
    std::string text;
    for (const std::string& t : tokens) text += t + " ";
    out.emplace_back();
    out.back().add_field_value(BODY, std::string_view(text));
    out.back().add_field_value(FREQS, std::string_view(text));
  }
  return out;
}

PhraseTerms terms_of(const Words& words, Field field = BODY) {
  PhraseTerms terms;
  for (const auto& [offset, word] : words) terms.emplace_back(offset, Term::from_field_text(field, word));
  return terms;
}

// Scoring is switched off from the schema alone, without any index statistics.
EnableScoring no_scoring(const WrittenIndex& index) { return EnableScoring::disabled_from_schema(index.schema()); }

std::vector<DocId> matches(const Weight& weight, const SegmentReader& segment) {
  std::vector<DocId> out;
  weight.for_each(segment, [&](DocId d, Score) { out.push_back(d); });
  return out;
}

TEST(PhrasePrefixQuery, ConstructionTakesTheLastTermAsPrefix) {
  EXPECT_EQ(error_of([] { PhrasePrefixQuery::new_with_offset({}); }),
            "An invalid argument was passed: 'A phrase prefix query is required to have at least one term.'");
  EXPECT_EQ(error_of([] {
              PhrasePrefixQuery::new_with_offset({{0, Term::from_field_text(BODY, "a")}, {1, Term::from_field_text(FREQS, "b")}});
            }),
            "An invalid argument was passed: 'All terms from a phrase query must belong to the same field'");

  // The terms are given out of order on purpose. After sorting, "pre" at offset 3 is last and
  // becomes the prefix, leaving "a" and "b" as the phrase terms.
  const PhrasePrefixQuery query = PhrasePrefixQuery::new_with_offset(terms_of({{3, "pre"}, {0, "a"}, {1, "b"}}));
  EXPECT_EQ(query.prefix().first, 3u);
  EXPECT_EQ(query.max_expansions(), 50u);
  std::vector<std::string> reported;
  query.query_terms([&](const Term& term, bool positions) {
    EXPECT_TRUE(positions);
    reported.emplace_back(*term.value().as_str());
  });
  EXPECT_EQ(reported, (std::vector<std::string>{"a", "b"}));
  const auto debug = [](const std::string& word) { return Term::from_field_text(BODY, word).debug(); };
  EXPECT_EQ(query.box_clone()->debug_text(),
            "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, " + debug("a") + "), (1, " + debug("b") +
                ")], prefix: (3, " + debug("pre") + "), max_expansions: 50 }");
}

// One document per case; `scored` is the score with scoring on (0: no match).
TEST(PhrasePrefixQuery, ExpansionMustFollowThePhrase) {
  struct Case {
    std::string text;
    Words words;  // the last is the prefix
    bool match;
    std::uint32_t count;  // phrase-and-expansion pairs
  };
  // The count is of pairs, not of phrases: in "a bx a by a c" the first two "a" are followed by a
  // word in "b" and the third is not, which gives 2.
  const std::vector<Case> cases = {
      {"a bx", {{0, "a"}, {1, "b"}}, true, 1},
      {"a c bx", {{0, "a"}, {1, "b"}}, false, 0},
      {"bx a", {{0, "a"}, {1, "b"}}, false, 0},
      {"a b", {{0, "a"}, {1, "b"}}, true, 1},  // the prefix itself is a term
      {"a bx a by a c", {{0, "a"}, {1, "b"}}, true, 2},
      // A single complete term keeps the prefix's distance.
      {"a x bx", {{0, "a"}, {2, "b"}}, true, 1},
      {"a bx", {{0, "a"}, {2, "b"}}, false, 0},
      // Several complete terms: the expansion directly follows the last one,
      // whatever gap the prefix's offset leaves.
      {"a b cx", {{0, "a"}, {1, "b"}, {3, "c"}}, true, 1},
      {"a b x cx", {{0, "a"}, {1, "b"}, {3, "c"}}, false, 0},
      {"a b cx a b cy", {{0, "a"}, {1, "b"}, {2, "c"}}, true, 2},
      {"a x b cx", {{0, "a"}, {1, "b"}, {2, "c"}}, false, 0},
      {"a b zz", {{0, "a"}, {1, "b"}, {2, "c"}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WrittenIndex index(body_schema());
    index.add_segment(docs_of({Tokens{}, {}}));  // statistics over more than one document
    std::vector<CompactDoc> docs(1);
    docs[0].add_field_value(BODY, std::string_view(c.text));
    index.add_segment(std::move(docs));
    const PhrasePrefixQuery query = PhrasePrefixQuery::new_with_offset(terms_of(c.words));
    const WeightPtr scored = query.weight(index.scoring());
    const WeightPtr unscored = query.weight(no_scoring(index));
    // Segment 0 holds the two empty documents, so the case's own document is document 0 of segment
    // 1.
    const SegmentReader& segment = index.segment(1);
    EXPECT_EQ(matches(*scored, segment), c.match ? std::vector<DocId>{0} : std::vector<DocId>{});
    EXPECT_EQ(unscored->count(segment), c.match ? 1u : 0u);
    if (!c.match) {
      EXPECT_EQ(error_of([&] { scored->explain(segment, 0); }),
                "An invalid argument was passed: 'Document #(0) does not match'");
      continue;
    }
    // Every case has at least one complete term, so the weight is never the dictionary range and
    // the cast must succeed.
    auto* weight = dynamic_cast<PhrasePrefixWeight*>(scored.get());
    ASSERT_NE(weight, nullptr);
    std::optional<PhrasePrefixScorer> scorer = weight->phrase_scorer(segment, 1.0f);
    ASSERT_TRUE(scorer.has_value());
    EXPECT_EQ(scorer->phrase_count(), c.count);
    const Explanation explanation = scored->explain(segment, 0);
    EXPECT_EQ(explanation.description(), "Phrase Prefix Scorer");
    EXPECT_EQ(explanation.value(), scorer->score());
    // Two words mean one complete term and the prefix.
    if (c.words.size() == 2) {
      EXPECT_EQ(scorer->score(), 1.0f);  // a single complete term has no BM25
    }
  }
}

TEST(PhrasePrefixQuery, OnlyTheFiftySmallestExpansionsCount) {
  // Document i holds "a w<i>", the words in byte order w00 < w01 < ...
  std::vector<Tokens> docs;
  for (int i = 0; i < 60; ++i) {
    char word[8];
    // Two digits keep byte order equal to number order. Without the padding, "w10" would sort
    // before "w2" and the fifty smallest words would not be documents 0 to 49.
    std::snprintf(word, sizeof word, "w%02d", i);
    docs.push_back({"a", word});
  }
  WrittenIndex index(body_schema());
  index.add_segment(docs_of(docs));
  // Document i holds the only "w" word with number i, so the expansions w00 to w49 select exactly
  // documents 0 to 49, and 50 to 59 are left out.
  std::vector<DocId> first_fifty(50);
  for (DocId d = 0; d < 50; ++d) first_fifty[d] = d;
  const PhrasePrefixQuery phrase = PhrasePrefixQuery::new_with_offset(terms_of({{0, "a"}, {1, "w"}}));
  const PhrasePrefixQuery alone = PhrasePrefixQuery::new_with_offset(terms_of({{0, "w"}}));
  const PhrasePrefixQuery empty_prefix = PhrasePrefixQuery::new_with_offset(terms_of({{0, ""}}));
  for (const PhrasePrefixQuery* query : {&phrase, &alone}) {
    for (const EnableScoring& scoring : {index.scoring(), no_scoring(index)}) {
      const WeightPtr weight = query->weight(scoring);
      EXPECT_EQ(matches(*weight, index.segment(0)), first_fifty) << query->debug_text();
    }
  }
  // The empty prefix expands to the 50 smallest terms: "a" and w00 .. w48.
  const WeightPtr all = empty_prefix.weight(index.scoring());
  // Every document holds "a", so all 60 match although w49 to w59 are not expanded.
  EXPECT_EQ(all->count(index.segment(0)), 60u);
  // The limit counts from the first term with the prefix, not from the start of the dictionary:
  // "w5" has only the ten expansions w50 to w59, and all of them count.
  const WeightPtr late = PhrasePrefixQuery::new_with_offset(terms_of({{0, "a"}, {1, "w5"}})).weight(index.scoring());
  EXPECT_EQ(late->count(index.segment(0)), 10u);
}

TEST(PhrasePrefixQuery, PrefixAloneIsABoundedTermRange) {
  WrittenIndex index(body_schema());
  // Document 3, the one holding "ab", is deleted.
  index.add_segment(docs_of({{"abc"}, {"abd", "x"}, {"b"}, {"ab"}, {"zz\xc3\xbf"}, {"ac"}}), {3});
  // The lists include the deleted document 3, because scorers do not filter deletes. The last case
  // cuts a two-byte letter in half, which shows that a prefix is compared as bytes and not as
  // characters.
  const std::vector<std::pair<std::string, std::vector<DocId>>> cases = {
      {"ab", {0, 1, 3}}, {"abc", {0}}, {"b", {2}}, {"q", {}}, {"", {0, 1, 2, 3, 4, 5}}, {"zz\xc3", {4}}};
  for (const auto& [prefix, docs] : cases) {
    SCOPED_TRACE(prefix);
    // The offset 2 has no effect here, as there is no complete term to measure it from.
    const PhrasePrefixQuery query = PhrasePrefixQuery::new_with_offset(terms_of({{2, prefix}}));
    const WeightPtr weight = query.weight(index.scoring());
    ScorerPtr scorer = weight->scorer(index.segment(0), 2.5f);
    Model model;
    // With no complete term each match scores just the boost.
    for (const DocId d : docs) model[d] = 2.5f;
    std::mt19937 rng(5);
    testing::check_random_walk(*scorer, model, rng, true, 6);
    // Unlike the scorer, count leaves out deleted documents: for "ab" the scorer gives 0, 1 and 3,
    // and the count is 2.
    const auto alive = static_cast<std::uint32_t>(std::count_if(docs.begin(), docs.end(), [](DocId d) { return d != 3; }));
    EXPECT_EQ(weight->count(index.segment(0)), alive);
    if (!docs.empty()) {
      EXPECT_EQ(weight->explain(index.segment(0), docs[0]).description(), "RangeQuery");
    }
  }
  // The prefix alone needs no positions; with a complete term it does.
  const PhrasePrefixQuery alone = PhrasePrefixQuery::new_with_offset(terms_of({{0, "ab"}}, FREQS));
  EXPECT_EQ(alone.weight(index.scoring())->count(index.segment(0)), 2u);
  const PhrasePrefixQuery phrase = PhrasePrefixQuery::new_with_offset(terms_of({{0, "abd"}, {1, "x"}}, FREQS));
  // The error comes from making the weight, before any segment is opened for scoring.
  EXPECT_EQ(error_of([&] { phrase.weight(no_scoring(index)); }),
            "Schema error: 'Applied phrase query on field \"freqs\", which does not have positions indexed'");
}

// Random documents over words that share prefixes, with deletes; the
// reference reads the tokens directly.
TEST(PhrasePrefixQuery, AgreesWithTokenScan) {
  const std::vector<std::string> vocabulary = {"a", "ab", "abc", "abd", "b", "ba", "bab", "c"};
  std::mt19937 rng(44);
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  WrittenIndex index(body_schema());
  const testing::TokenSegments written = testing::write_token_segments(
      index, rng, {260u, 90u}, [&](std::mt19937& r) { return vocabulary[pick(r)]; }, 12, docs_of);
  const std::vector<std::vector<Tokens>>& segments = written.docs;

  std::size_t matched = 0;
  for (int q = 0; q < 80; ++q) {
    // Cycles through one, two and three complete terms, since one term and several follow
    // different rules for the expansion's place.
    const int complete = 1 + q % 3;
    Words words;
    std::uint64_t offset = 0;
    for (int i = 0; i < complete; ++i) {
      words.emplace_back(offset, vocabulary[pick(rng)]);
      // Every fifth query steps by 2, which leaves a gap between the complete terms and also
      // before the prefix.
      offset += q % 5 == 0 ? 2 : 1;
    }
    // Prefixes have one or two letters. substr stops at the end of the word, so "a" stays "a" when
    // two letters are asked for.
    const std::string prefix = vocabulary[pick(rng)].substr(0, 1 + q % 2);
    words.emplace_back(offset, prefix);
    const PhrasePrefixQuery query = PhrasePrefixQuery::new_with_offset(terms_of(words));
    SCOPED_TRACE(query.debug_text());
    std::vector<Term> complete_terms;
    for (int i = 0; i < complete; ++i) complete_terms.push_back(Term::from_field_text(BODY, words[i].second));
    // The reference takes its statistics from the complete terms only, as the query does.
    const Bm25Weight bm25 = Bm25Weight::for_terms(index.statistics(), complete_terms);
    const WeightPtr scored = query.weight(index.scoring());
    const WeightPtr unscored = query.weight(no_scoring(index));
    std::uint64_t alive_matches = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      const SegmentReader& segment = index.segment(static_cast<std::uint32_t>(s));
      const fieldnorm::FieldNormReader norms = segment.get_fieldnorms_reader(BODY);
      // The models hold deleted documents too, because the scorers return them. Only alive_matches
      // leaves them out, for the comparison with query.count below.
      Model scored_model;
      Model unscored_model;
      for (DocId d = 0; d < segments[s].size(); ++d) {
        const Tokens& tokens = segments[s][d];
        // The bounds check lets a phrase run past the end of the document and simply not match.
        const auto at = [&](std::uint64_t p, const std::string& word) { return p < tokens.size() && tokens[p] == word; };
        std::uint32_t phrase_occurrences = 0;
        std::uint32_t with_expansion = 0;
        for (std::uint64_t start = 0; start < tokens.size(); ++start) {
          bool all = true;
          for (int i = 0; i < complete; ++i) all = all && at(start + words[i].first, words[i].second);
          if (!all) continue;
          ++phrase_occurrences;
          // One complete term keeps the prefix's offset; several put the
          // expansion right after the last complete term.
          const std::uint64_t next = start + (complete == 1 ? words.back().first : words[complete - 1].first + 1);
          with_expansion += next < tokens.size() && tokens[next].starts_with(prefix) ? 1 : 0;
        }
        if (with_expansion == 0) continue;
        // Expansions decide whether a document matches, but the score counts every occurrence of
        // the phrase. For "a b c a b x" with prefix "c", one occurrence has an expansion and the
        // frequency is still 2.
        scored_model[d] = complete == 1 ? 1.0f : bm25.score(norms.fieldnorm_id(d), phrase_occurrences);
        unscored_model[d] = 1.0f;
        alive_matches += written.is_deleted(s, d) ? 0 : 1;
      }
      matched += scored_model.empty() ? 0 : 1;
      const auto universe = static_cast<DocId>(segments[s].size());
      testing::check_weight_scorers(*scored, segment, 1.0f, scored_model, rng, universe);
      testing::check_weight_scorers(*unscored, segment, 1.0f, unscored_model, rng, universe);
      // A fatal assertion inside a helper returns only from that helper, so the test has to stop
      // itself.
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(query.count(index.searcher(), index.schema()), alive_matches);
  }
  // Guards against a run where hardly anything matches. The counter grows once per query and
  // segment with a match, not once per document.
  EXPECT_GT(matched, 60u);
}

TEST(PhrasePrefixQuery, AbsentCompleteTermGivesEmptyScorer) {
  WrittenIndex index(body_schema());
  index.add_segment(docs_of({{"a", "bx"}}));
  // "bx" would satisfy the prefix, but the complete term "zz" is not in the segment. The weight
  // must then give an EmptyScorer and not a null pointer.
  const WeightPtr weight = PhrasePrefixQuery::new_with_offset(terms_of({{0, "zz"}, {1, "b"}})).weight(index.scoring());
  ScorerPtr scorer = weight->scorer(index.segment(0), 1.0f);
  EXPECT_NE(scorer_as<EmptyScorer>(scorer.get()), nullptr);
}

}  // namespace
}  // namespace scrivel::query::phrase_prefix_query_test
