/*
 * Checks phrase queries from construction to scores: first their errors and small hand-written
 * documents, then random documents against a reference scan. Weights are made with scoring on and
 * off, because with slop and three or more terms the two modes can accept different documents. The
 * random fixture keeps the tokens of each segment beside the index; joined_positions turns them
 * into shifted position lists, from which reference_count and reference_exists decide what the
 * scorers must return. With slop, reference_count runs the phrase_positions joins themselves, so
 * it checks the order and chaining of the joins rather than their arithmetic.
 */
#include "scrivel/query/phrase_query/phrase_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/common/json_reader.h"
#include "scrivel/error/error.h"
#include "scrivel/query/docset_walk_testing.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/phrase_query/phrase_positions.h"
#include "scrivel/query/phrase_query/token_segments_testing.h"
#include "scrivel/query/written_index_testing.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/json_object_options.h"
#include "scrivel/schema/text_options.h"
#include "src/base/base_testing.h"

namespace scrivel::query::phrase_query_test {
namespace {

using schema::Field;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::CompactDoc;
using testing::Model;
using testing::WrittenIndex;
using testing::Tokens;

template <typename F>
std::string error_of(F&& f) {
  return ruvonex::base::testing::error_of<error::ScrivelError>(std::forward<F>(f));
}

schema::TextOptions text_with(IndexRecordOption option) {
  return schema::TextOptions().set_indexing_options(
      schema::TextFieldIndexing().set_index_option(option).set_tokenizer("default"));
}

// The order of the add calls fixes the field ids, so it must agree with BODY and OTHER below.
schema::Schema body_schema(IndexRecordOption option = IndexRecordOption::WithFreqsAndPositions) {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", text_with(option));
  builder.add_text_field("other", text_with(IndexRecordOption::WithFreqsAndPositions));
  return builder.build();
}

constexpr Field BODY(0);
constexpr Field OTHER(1);

std::string joined(const Tokens& tokens) {
  std::string text;
  for (const std::string& t : tokens) {
    if (!text.empty()) text += ' ';
    text += t;
  }
  return text;
}

// Joins the tokens with single spaces for the tokenizer to split again; the references rely on
// token p coming back at position p. An empty token list still adds a document, which keeps doc
// ids equal to indexes into `docs`.
std::vector<CompactDoc> docs_of(const std::vector<Tokens>& docs) {
  std::vector<CompactDoc> out;
  for (const Tokens& tokens : docs) {
    out.emplace_back();
    out.back().add_field_value(BODY, std::string_view(joined(tokens)));
  }
  return out;
}

// Keeps the given order and repeated offsets, so a test can hand unsorted terms to PhraseQuery.
PhraseTerms phrase_of(const std::vector<std::pair<std::uint64_t, std::string>>& words, Field field = BODY) {
  PhraseTerms terms;
  for (const auto& [offset, word] : words) terms.emplace_back(offset, Term::from_field_text(field, word));
  return terms;
}

// Carries a schema without statistics, which is enough for the field check; phrase_bm25_weight
// then returns none.
EnableScoring no_scoring(const WrittenIndex& index) { return EnableScoring::disabled_from_schema(index.schema()); }

TEST(PhraseQuery, ConstructionChecksAndSortsTerms) {
  const std::string too_few = "An invalid argument was passed: 'A phrase query is required to have strictly more than one term.'";
  const std::string mixed = "An invalid argument was passed: 'All terms from a phrase query must belong to the same field'";
  // No term, one term, and enough terms but from two fields, so each of the two checks is reached.
  const std::vector<std::pair<PhraseTerms, std::string>> bad = {
      {{}, too_few},
      {phrase_of({{0, "a"}}), too_few},
      {{{0, Term::from_field_text(BODY, "a")}, {1, Term::from_field_text(OTHER, "b")}}, mixed},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(error_of([&] { PhraseQuery::new_with_offset_and_slop(c.first, 0); }), c.second);
  }

  // Stable: the two terms at offset 1 keep their order.
  const PhraseQuery query = PhraseQuery::new_with_offset_and_slop(phrase_of({{2, "c"}, {1, "x"}, {0, "a"}, {1, "y"}}), 3);
  // query_terms walks the stored terms, so the visiting order shows the result of the sort.
  std::vector<std::string> order;
  query.query_terms([&](const Term& term, bool positions) {
    EXPECT_TRUE(positions);
    order.emplace_back(*term.value().as_str());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "x", "y", "c"}));
  EXPECT_EQ(query.field(), BODY);
  // The debug text covers field, terms and slop, so equal texts mean that the clone kept all
  // three.
  EXPECT_EQ(query.box_clone()->debug_text(), query.debug_text());
  EXPECT_EQ(PhraseQuery::new_exact({Term::from_field_text(BODY, "a"), Term::from_field_text(BODY, "b")}).debug_text(),
            "PhraseQuery { field: Field(0), phrase_terms: [(0, " + Term::from_field_text(BODY, "a").debug() + "), (1, " +
                Term::from_field_text(BODY, "b").debug() + ")], slop: 0 }");
}

// Each query here is constructed without complaint, since construction sees no schema. The error
// comes from weight().
TEST(PhraseQuery, FieldWithoutPositionsIsRefused) {
  schema::SchemaBuilder builder;
  builder.add_text_field("freqs", text_with(IndexRecordOption::WithFreqs));
  // The quote inside the name checks that the message escapes it.
  builder.add_text_field("we\"ird", text_with(IndexRecordOption::Basic));
  builder.add_text_field("stored", schema::TextOptions().set_stored());
  // No segment is added: the field check reads just the schema.
  const WrittenIndex index(builder.build());
  const std::vector<std::pair<Field, std::string>> cases = {
      {Field(0), "\"freqs\""}, {Field(1), "\"we\\\"ird\""}, {Field(2), "\"stored\""}};
  for (const auto& [field, quoted] : cases) {
    const PhraseQuery query = PhraseQuery::new_exact({Term::from_field_text(field, "a"), Term::from_field_text(field, "b")});
    const std::string expected = "Schema error: 'Applied phrase query on field " + quoted + ", which does not have positions indexed'";
    EXPECT_EQ(error_of([&] { query.weight(no_scoring(index)); }), expected);
  }
  // Field 9 passes construction because both terms agree on it; weight() then finds the id out of
  // range before any entry is looked up.
  const PhraseQuery unknown = PhraseQuery::new_exact({Term::from_field_text(Field(9), "a"), Term::from_field_text(Field(9), "b")});
  EXPECT_EQ(error_of([&] { unknown.weight(no_scoring(index)); }), "Schema error: 'Field 9 is not in the schema'");
}

// Phrase counts (scoring on) and matches (scoring off) in a one-document
// index, where every term has the same document frequency so the terms are
// joined in phrase order.
TEST(PhraseQuery, OccurrencesInOneDocument) {
  // Expected counts follow from shifted positions: position + largest offset - offset. In `a x b`
  // with offsets 0 and 1, a becomes 0 + 1 - 0 = 1 and b becomes 2 + 1 - 1 = 2, a distance of 1, so
  // slop 0 fails and slop 1 matches. With offsets 0 and 2 both become 2, and slop 0 matches.
  struct Case {
    std::string text;
    std::vector<std::pair<std::uint64_t, std::string>> phrase;
    std::uint32_t slop;
    std::uint32_t scored_count;  // 0: no match with scoring
    bool unscored_match;
  };
  const std::vector<Case> cases = {
      {"a x b", {{0, "a"}, {1, "b"}}, 0, 0, false},
      {"a x b", {{0, "a"}, {1, "b"}}, 1, 1, true},
      {"a b a b", {{0, "a"}, {1, "b"}}, 0, 2, true},
      {"b a", {{0, "a"}, {1, "b"}}, 0, 0, false},
      {"a a a", {{0, "a"}, {1, "a"}}, 0, 2, true},
      {"a x b", {{0, "a"}, {2, "b"}}, 0, 1, true},
      {"a x b c", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, 1, true},
      // The slop spent between a and b is carried to c with scoring; the
      // existence check without scoring does not add it.
      {"a x b x c", {{0, "a"}, {1, "b"}, {2, "c"}}, 1, 0, true},
      {"a x b x c", {{0, "a"}, {1, "b"}, {2, "c"}}, 2, 1, true},
      {"a b c a b c", {{0, "a"}, {1, "b"}, {2, "c"}}, 0, 2, true},
      {"a b d", {{0, "a"}, {1, "b"}, {2, "c"}}, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / slop " + std::to_string(c.slop));
    WrittenIndex index(body_schema());
    std::vector<CompactDoc> docs(1);
    docs[0].add_field_value(BODY, std::string_view(c.text));
    index.add_segment(std::move(docs));
    const PhraseQuery query = PhraseQuery::new_with_offset_and_slop(phrase_of(c.phrase), c.slop);

    const std::unique_ptr<PhraseWeight> scored = query.phrase_weight(index.scoring());
    std::optional<PhraseScorer> scorer = scored->phrase_scorer(index.segment(0), 1.0f);
    // Taken when the segment lacks a term, as with `a b d`, where c does not occur. Terms that are
    // present but do not line up still give a scorer.
    if (!scorer) {
      EXPECT_EQ(c.scored_count, 0u);
      EXPECT_FALSE(c.unscored_match);
      continue;
    }
    // A new scorer already stands on its first match, so doc() is read without advancing first.
    EXPECT_EQ(scorer->doc(), c.scored_count > 0 ? 0 : END_OF_DOCS);
    if (c.scored_count > 0) {
      EXPECT_EQ(scorer->phrase_count(), c.scored_count);
    }

    // The scored weight gave a scorer for the same terms, so this one must exist too; a phrase
    // that does not match shows up as END_OF_DOCS instead.
    const std::unique_ptr<PhraseWeight> unscored = query.phrase_weight(no_scoring(index));
    std::optional<PhraseScorer> plain = unscored->phrase_scorer(index.segment(0), 1.0f);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->doc(), c.unscored_match ? 0 : END_OF_DOCS);
    if (c.unscored_match) {
      // Without a BM25 weight the score is a constant, whatever the number of occurrences.
      EXPECT_EQ(plain->score(), 1.0f);
    }
    EXPECT_EQ(unscored->count(index.segment(0)), c.unscored_match ? 1u : 0u);
  }
}

// Documents of random tokens over a small vocabulary in two segments with
// deletes; a reference that reads the tokens' positions decides the matches,
// the occurrence counts and the BM25 scores.
class RandomPhrases : public ::testing::Test {
 protected:
  static constexpr const char* VOCABULARY[] = {"a", "b", "c", "d", "e"};

  void SetUp() override {
    // The fixed seed keeps the documents the same from run to run with one standard library.
    std::mt19937 rng(20);
    // The weights sum to 17, so about 35% of the tokens are a and 6% are e. Uneven frequencies
    // matter: they let the join order differ from the phrase order.
    std::discrete_distribution<int> word({6, 5, 3, 2, 1});
    testing::TokenSegments written = testing::write_token_segments(
        index_, rng, {300u, 170u}, [&](std::mt19937& r) { return std::string(VOCABULARY[word(r)]); }, 14, docs_of);
    segments_ = std::move(written.docs);
    deleted_ = std::move(written.deleted);
    for (const std::vector<Tokens>& docs : segments_) {
      // The set counts a word once per document, so `a b a` adds one for a. Deleted documents are
      // counted as well, because segments_ still holds them.
      std::map<std::string, std::size_t>& freqs = doc_freqs_.emplace_back();
      for (const Tokens& tokens : docs) {
        for (const std::string& word : std::set<std::string>(tokens.begin(), tokens.end())) ++freqs[word];
      }
    }
  }

  // The shifted positions of each term in a document, in the order the
  // scorer joins them (segment document frequency, ties in phrase order);
  // none when a term is missing.
  std::optional<std::vector<phrase_query::Positions>> joined_positions(std::size_t segment, DocId doc,
                                                                       const PhraseTerms& terms) const {
    const std::vector<Tokens>& docs = segments_[segment];
    std::uint64_t max_offset = 0;
    // The maximum has to be known before any position is shifted; it keeps max_offset - offset
    // from going below zero.
    for (const auto& term : terms) max_offset = std::max(max_offset, term.first);
    std::vector<std::pair<std::size_t, phrase_query::Positions>> per_term;
    for (const auto& [offset, term] : terms) {
      const std::string word(*term.value().as_str());
      const auto freq = doc_freqs_[segment].find(word);
      // A word the segment lacks gets 0, but its empty position list then returns before the value
      // is used.
      const std::size_t doc_freq = freq == doc_freqs_[segment].end() ? 0 : freq->second;
      phrase_query::Positions positions;
      for (std::size_t p = 0; p < docs[doc].size(); ++p) {
        // Words of an exact occurrence meet at one value: with offsets 0 and 1, a at position 3
        // and b at position 4 both give 4. Since p rises, the list comes out ascending and without
        // duplicates.
        if (docs[doc][p] == word) positions.push_back(static_cast<std::uint32_t>(p + max_offset - offset));
      }
      if (positions.empty()) return std::nullopt;
      per_term.emplace_back(doc_freq, std::move(positions));
    }
    // With slop the order can change the result, because the joins pair positions greedily and
    // carry what was spent. Equal frequencies must keep phrase order, hence the stable sort.
    std::stable_sort(per_term.begin(), per_term.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<phrase_query::Positions> out;
    for (auto& entry : per_term) out.push_back(std::move(entry.second));
    return out;
  }

  // Occurrences counted as with scoring (0: no match).
  static std::uint32_t reference_count(std::vector<phrase_query::Positions> lists, std::uint32_t slop) {
    if (slop == 0) {
      // Exact: the shifted positions every term shares.
      std::uint32_t count = 0;
      // For `a a a` and the phrase `a a` the lists are {1, 2, 3} and {0, 1, 2}; they share 1 and
      // 2, so the count is 2. The lists must be ascending for binary_search.
      for (const std::uint32_t p : lists[0]) {
        bool all = true;
        for (const auto& list : lists) all = all && std::binary_search(list.begin(), list.end(), p);
        count += all ? 1 : 0;
      }
      return count;
    }
    phrase_query::Positions left = lists[0];
    // Left empty for the first join, which stands for no slop spent yet; later joins read what the
    // previous one wrote.
    phrase_query::Slops slops;
    phrase_query::Positions buffer;
    phrase_query::Slops slops_buffer;
    // With two terms there is no earlier join whose slop could be carried, so the plain join gives
    // the count.
    if (lists.size() == 2) return phrase_query::intersection_count_with_slop(left, lists[1], slop, false);
    // Middle lists run in update mode, so `left` and `slops` feed the next join. The last list
    // needs just a count and is joined after the loop: with four lists, the loop takes 1 and 2 and
    // the final call takes 3. The buffers come back empty from an update and can be reused.
    for (std::size_t i = 1; i + 1 < lists.size(); ++i) {
      phrase_query::intersection_count_with_carrying_slop(left, slops, lists[i], slop, true, buffer, slops_buffer);
    }
    return phrase_query::intersection_count_with_carrying_slop(left, slops, lists.back(), slop, false, buffer,
                                                               slops_buffer);
  }

  // Whether the phrase matches as without scoring.
  static bool reference_exists(std::vector<phrase_query::Positions> lists, std::uint32_t slop) {
    // Exact matching has no slop to carry, so both modes share one reference.
    if (slop == 0) return reference_count(std::move(lists), 0) > 0;
    const phrase_query::Positions& last = lists.back();
    if (lists.size() == 2) {
      // Some pair within the slop.
      for (const std::uint32_t l : lists[0]) {
        for (const std::uint32_t r : last) {
          // Subtracts the smaller from the larger, as the positions are unsigned: 4 - 5 would wrap
          // to a huge distance.
          if ((l > r ? l - r : r - l) <= slop) return true;
        }
      }
      return false;
    }
    phrase_query::Positions left = lists[0];
    phrase_query::Slops slops;
    phrase_query::Positions buffer;
    phrase_query::Slops slops_buffer;
    for (std::size_t i = 1; i + 1 < lists.size(); ++i) {
      phrase_query::intersection_count_with_carrying_slop(left, slops, lists[i], slop, true, buffer, slops_buffer);
    }
    // `slops` is not passed, so slop spent earlier does not count against the last term. For `a x
    // b x c` with slop 1, `left` is {2, 3} after b and c lies at 4: one away from 3, so this is
    // true, while reference_count adds the 1 already spent and gives 0.
    return phrase_query::intersection_exists_with_slop(left, last, slop);
  }

  WrittenIndex index_{body_schema()};
  std::vector<std::vector<Tokens>> segments_;
  // Deleted ids per segment. The expected scorer models keep these documents; the expected query
  // count leaves them out.
  std::vector<std::vector<DocId>> deleted_;
  std::vector<std::map<std::string, std::size_t>> doc_freqs_;  // per segment: word -> documents holding it
};

TEST_F(RandomPhrases, AgreeWithPositionScan) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> num_terms(2, 4);
  std::uniform_int_distribution<int> word(0, 4);
  std::discrete_distribution<int> gap({1, 8, 2});  // offsets repeat, follow or skip one
  // Counts the query, slop and segment combinations with a scored match, out of 60 * 4 * 2 = 480.
  // The bound at the end keeps the test from passing on mostly empty models.
  std::size_t matched_configs = 0;
  for (int q = 0; q < 60; ++q) {
    std::vector<std::pair<std::uint64_t, std::string>> words;
    std::uint64_t offset = 0;
    const int n = num_terms(rng);
    for (int i = 0; i < n; ++i) {
      if (i > 0) offset += static_cast<std::uint64_t>(gap(rng));
      // Odd queries draw from all five words. Even ones use a, b and c, with 3 and 4 folding onto
      // a and b, which makes repeated words and matches more frequent.
      words.emplace_back(offset, VOCABULARY[word(rng) % (q % 2 ? 5 : 3)]);
    }
    // Offsets never decrease here, so this order is already the query's own after its stable sort.
    // joined_positions depends on that to break frequency ties.
    const PhraseTerms terms = phrase_of(words);
    std::vector<Term> plain_terms;
    for (const auto& term : terms) plain_terms.push_back(term.second);
    for (std::uint32_t slop = 0; slop <= 3; ++slop) {
      const PhraseQuery query = PhraseQuery::new_with_offset_and_slop(terms, slop);
      SCOPED_TRACE(query.debug_text());
      const WeightPtr scored = query.weight(index_.scoring());
      const WeightPtr unscored = query.weight(no_scoring(index_));
      const Score boost = q % 3 == 0 ? 2.5f : 1.0f;
      // The boost is applied to the expected weight up front, while the weight under test receives
      // it when its scorers are made. Both ways must give the same scores.
      const Bm25Weight bm25 = Bm25Weight::for_terms(index_.statistics(), plain_terms).boost_by(boost);
      std::uint64_t alive_matches = 0;
      for (std::size_t s = 0; s < segments_.size(); ++s) {
        const SegmentReader& segment = index_.segment(static_cast<std::uint32_t>(s));
        const fieldnorm::FieldNormReader norms = segment.get_fieldnorms_reader(BODY);
        Model scored_model;
        Model unscored_model;
        for (DocId d = 0; d < segments_[s].size(); ++d) {
          const auto lists = joined_positions(s, d, terms);
          // A document lacking a term belongs in neither model.
          if (!lists) continue;
          // A count of 0 leaves the document out of the model, so the scorer must skip it.
          if (const std::uint32_t count = reference_count(*lists, slop)) {
            scored_model[d] = bm25.score(norms.fieldnorm_id(d), count);
          }
          // Decided apart from the count, since this can hold where the scored count is 0.
          if (reference_exists(*lists, slop)) {
            unscored_model[d] = 1.0f;
            const auto& dead = deleted_[s];
            alive_matches += std::find(dead.begin(), dead.end(), d) == dead.end() ? 1 : 0;
          }
        }
        matched_configs += scored_model.empty() ? 0 : 1;
        const DocId universe = static_cast<DocId>(segments_[s].size());
        testing::check_weight_scorers(*scored, segment, boost, scored_model, rng, universe);
        testing::check_weight_scorers(*unscored, segment, 1.0f, unscored_model, rng, universe);
        // A fatal failure inside a helper returns from that helper alone, so the loops have to be
        // left here.
        if (::testing::Test::HasFatalFailure()) return;
      }
      // Counting follows the rules without scoring, which is why it is compared with matches from
      // reference_exists, summed over both segments.
      EXPECT_EQ(query.count(index_.searcher(), index_.schema()), alive_matches);
    }
  }
  // The vocabulary is small enough that most phrases occur somewhere.
  EXPECT_GT(matched_configs, 200u);
}

TEST_F(RandomPhrases, ExplainAndSeekDanger) {
  const PhraseQuery query = PhraseQuery::new_exact({Term::from_field_text(BODY, "a"), Term::from_field_text(BODY, "b")});
  const WeightPtr weight = query.weight(index_.scoring());
  const SegmentReader& segment = index_.segment(0);
  const std::vector<Term> plain_terms = {Term::from_field_text(BODY, "a"), Term::from_field_text(BODY, "b")};
  const Bm25Weight bm25 = Bm25Weight::for_terms(index_.statistics(), plain_terms);
  // Both flags are checked at the end, so the test cannot pass with one of its branches never
  // entered.
  bool saw_match = false;
  bool saw_near_miss = false;
  for (DocId d = 0; d < segments_[0].size(); ++d) {
    const auto lists = joined_positions(0, d, query.phrase_terms());
    // Missing terms and terms that never line up both give 0, and explain must refuse both alike.
    const std::uint32_t count = lists ? reference_count(*lists, 0) : 0;
    if (count > 0) {
      saw_match = true;
      const Explanation explanation = weight->explain(segment, d);
      EXPECT_EQ(explanation.description(), "Phrase Scorer");
      const std::uint8_t norm = segment.get_fieldnorms_reader(BODY).fieldnorm_id(d);
      // Compared without tolerance: the same norm and count must lead to the identical score.
      EXPECT_EQ(explanation.value(), bm25.score(norm, count));
      ASSERT_TRUE(explanation.details().has_value());
      ASSERT_EQ(explanation.details()->size(), 1u);
      EXPECT_EQ(explanation.details()->front().value(), bm25.score(norm, count));
    } else {
      EXPECT_EQ(error_of([&] { weight->explain(segment, d); }),
                "An invalid argument was passed: 'Document #(" + std::to_string(d) + ") does not match'");
    }
    if (lists && count == 0) {
      // Both terms, no phrase: the lower bound is the next document.
      saw_near_miss = true;
      // A fresh scorer for each near miss, because seeking moves it.
      ScorerPtr scorer = weight->scorer(segment, 1.0f);
      // The scorer starts on its first match, so a near miss before that point would be a seek
      // backwards and is left out. For a near miss at 7 the answer must be 8, even if the next
      // match lies further on.
      if (scorer->doc() < d) {
        EXPECT_EQ(scorer->seek_danger(d), docset::SeekDangerResult::lower_bound(d + 1));
      }
    }
  }
  EXPECT_TRUE(saw_match);
  EXPECT_TRUE(saw_near_miss);
  // The first id past the segment, the end marker, and the value just below it: none may be
  // explained as a match or read as a document.
  for (const DocId beyond : {static_cast<DocId>(segments_[0].size()), END_OF_DOCS - 1, END_OF_DOCS}) {
    EXPECT_EQ(error_of([&] { weight->explain(segment, beyond); }),
              "An invalid argument was passed: 'Document #(" + std::to_string(beyond) + ") does not match'");
  }
}

TEST_F(RandomPhrases, AbsentTermGivesEmptyScorer) {
  // `zz` is not in the vocabulary, so no segment holds it, while `a` is common.
  const PhraseQuery query = PhraseQuery::new_exact({Term::from_field_text(BODY, "a"), Term::from_field_text(BODY, "zz")});
  for (const EnableScoring& scoring : {index_.scoring(), no_scoring(index_)}) {
    const WeightPtr weight = query.weight(scoring);
    ScorerPtr scorer = weight->scorer(index_.segment(0), 1.0f);
    // Checks the scorer's type, not just that it yields nothing: the missing term must be noticed
    // before a phrase scorer is built.
    EXPECT_NE(scorer_as<EmptyScorer>(scorer.get()), nullptr);
    EXPECT_EQ(weight->count(index_.segment(1)), 0u);
  }
  EXPECT_EQ(query.count(index_.searcher(), index_.schema()), 0u);
}

// Non-text values of a JSON field are recorded without positions: a phrase
// over them matches nothing and reads no positions it has not got.
TEST(PhraseQuery, JsonTermsWithoutPositions) {
  schema::SchemaBuilder builder;
  // The field asks for positions, so check_field_has_positions accepts it and the phrase gets as
  // far as matching.
  builder.add_field(schema::FieldEntry(
      "attrs", schema::FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(
                   schema::TextFieldIndexing()
                       .set_index_option(IndexRecordOption::WithFreqsAndPositions)
                       .set_tokenizer("default")))));
  WrittenIndex index(builder.build());
  const Field attrs(0);
  std::vector<CompactDoc> docs;
  // Enough documents for full postings blocks of the number terms too.
  for (int i = 0; i < 300; ++i) {
    docs.emplace_back();
    docs.back().add_field_value(
        attrs, schema::document::OwnedValue::from_json(common::parse_json(
                   i % 2 ? R"({"k": [7, 8], "t": "hello world"})" : R"({"k": 7, "t": "hello there world"})")));
  }
  index.add_segment(std::move(docs));

  // Sets up the field and path, then lets the callback append the typed value, so number and text
  // terms share one builder.
  const auto term = [&](std::string_view path, auto append) {
    Term t = Term::from_field_json_path(attrs, path, false);
    append(t);
    return t;
  };
  const Term seven = term("k", [](Term& t) { t.append_type_and_i64(7); });
  const Term eight = term("k", [](Term& t) { t.append_type_and_i64(8); });
  const Term hello = term("t", [](Term& t) { t.append_type_and_str("hello"); });
  const Term world = term("t", [](Term& t) { t.append_type_and_str("world"); });
  // `hello world` is adjacent in the odd documents, 150 of 300. 7 and 8 also meet in those 150,
  // and hello and 7 in all 300, so the zero counts come from absent positions and not from absent
  // terms.
  const struct {
    std::vector<Term> terms;
    std::uint32_t matches;
  } cases[] = {{{seven, eight}, 0}, {{hello, world}, 150}, {{hello, seven}, 0}};
  for (const auto& c : cases) {
    const PhraseQuery query = PhraseQuery::new_exact(c.terms);
    // The phrases are exact, so one expected count serves both scoring modes.
    for (const EnableScoring& scoring : {index.scoring(), no_scoring(index)}) {
      const WeightPtr weight = query.weight(scoring);
      EXPECT_EQ(weight->count(index.segment(0)), c.matches) << query.debug_text();
    }
  }
}

}  // namespace
}  // namespace scrivel::query::phrase_query_test
