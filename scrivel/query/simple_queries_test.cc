/*
 * Checks the match-all, empty, boosting and constant-score parts, along with the collecting and
 * counting loops that run on weights and queries. A query is turned into a weight, which makes a
 * scorer for one segment, and the assertions look at each of these stages. FixedQuery and
 * FixedWeight put a VecScorer with listed documents and scores at the end of that path, so
 * expected results can be worked out by hand. RamSegment and RamSearcher supply the document
 * counts and deletions.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/query/all_query.h"
#include "scrivel/query/boost_query.h"
#include "scrivel/query/const_scorer.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "scrivel/schema/schema.h"

namespace scrivel::query::simple_queries_test {
namespace {

using testing::drain;
using testing::RamSearcher;
using testing::RamSegment;
using testing::VecScorer;

// A weight over fixed documents and scores, the same in every segment.
class FixedWeight final : public Weight {
 public:
  // The two lists run in parallel: scores[i] belongs to docs[i], so they need the same length.
  FixedWeight(std::vector<DocId> docs, std::vector<Score> scores) : docs_(std::move(docs)), scores_(std::move(scores)) {}
  ScorerPtr scorer(const SegmentReader&, Score boost) const override {
    // The boost is applied to a copy, so the weight can make further scorers with other boosts.
    std::vector<Score> s = scores_;
    for (Score& x : s) x *= boost;
    return std::make_unique<VecScorer>(docs_, s);
  }
  // Reports the stored score without any boost, which lets the boost test tell the inner value
  // from the scaled one. Documents not listed are refused with an exception.
  Explanation explain(const SegmentReader&, DocId doc) const override {
    for (std::size_t i = 0; i < docs_.size(); ++i) {
      if (docs_[i] == doc) return Explanation("fixed", scores_[i]);
    }
    throw does_not_match(doc);
  }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
};

// Ignores the scoring mode, so a difference between scoring and plain weights in the boost test
// comes from BoostQuery alone.
class FixedQuery final : public Query {
 public:
  FixedQuery(std::vector<DocId> docs, std::vector<Score> scores) : docs_(std::move(docs)), scores_(std::move(scores)) {}
  QueryPtr box_clone() const override { return std::make_unique<FixedQuery>(docs_, scores_); }
  std::string debug_text() const override { return "Fixed"; }
  WeightPtr weight(const EnableScoring&) const override { return std::make_unique<FixedWeight>(docs_, scores_); }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
};

TEST(AllQuery, ScorerWalksEveryDocumentAndCountsAlive) {
  const RamSegment plain(10);
  const RamSegment with_deletes(10, {1, 4, 7});
  const AllWeight weight;
  EXPECT_EQ(weight.count(plain), 10u);
  // Three of the ten documents are deleted, leaving 7.
  EXPECT_EQ(weight.count(with_deletes), 7u);
  EXPECT_EQ(weight.count(RamSegment(0)), 0u);

  ScorerPtr s = weight.scorer(plain, 1.0f);
  // A boost of 1.0 gives the bare scorer without a boosting wrapper; the next test covers the
  // wrapped case.
  ASSERT_NE(scorer_as<AllScorer>(s.get()), nullptr);
  EXPECT_EQ(s->seek(4), 4u);
  // Counts from the current position: after seek(4) the documents 4 to 9 remain, which is 6, and
  // counting uses the scorer up.
  EXPECT_EQ(s->count_including_deleted(), 6u);
  EXPECT_EQ(s->doc(), END_OF_DOCS);

  // 100 documents: batches of 64, 36, then an empty one.
  std::vector<std::size_t> batches;
  std::vector<DocId> seen;
  weight.for_each_no_score(RamSegment(100), [&](std::span<const DocId> ids) {
    batches.push_back(ids.size());
    seen.insert(seen.end(), ids.begin(), ids.end());
  });
  EXPECT_EQ(batches, (std::vector<std::size_t>{64, 36}));
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.back(), 99u);
  batches.clear();
  weight.for_each_no_score(RamSegment(64), [&](std::span<const DocId> ids) { batches.push_back(ids.size()); });
  // The loop stops at the first batch shorter than 64. With 100 documents the batch of 36 ends it,
  // while exactly 64 fill a batch and a further, empty one is needed to show the end.
  EXPECT_EQ(batches, (std::vector<std::size_t>{64, 0}));

  EXPECT_FLOAT_EQ(weight.explain(plain, 9).value(), 1.0f);
  try {
    // Id 10 is the first one past a segment of ten documents, so it must be refused although the
    // query matches everything.
    weight.explain(plain, 10);
    FAIL();
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.kind(), error::ErrorKind::InvalidArgument);
    EXPECT_EQ(e.text(), "Document #(10) does not match");
  }
}

TEST(AllQuery, BoostedScorer) {
  const AllWeight weight;
  // The temporary segment is gone after this statement, so the scorer may not depend on it while
  // it is walked below.
  ScorerPtr s = weight.scorer(RamSegment(5), 2.0f);
  ASSERT_NE(scorer_as<BoostScorer>(s.get()), nullptr);
  std::vector<std::pair<DocId, Score>> got;
  for_each_scorer(*s, [&](DocId d, Score x) { got.emplace_back(d, x); });
  EXPECT_EQ(got, (std::vector<std::pair<DocId, Score>>{{0, 2.0f}, {1, 2.0f}, {2, 2.0f}, {3, 2.0f}, {4, 2.0f}}));
  EXPECT_EQ(weight.scorer(RamSegment(5), 2.0f)->count_including_deleted(), 5u);
  EXPECT_EQ(weight.scorer(RamSegment(5), 2.0f)->seek(5), END_OF_DOCS);
}

TEST(EmptyQuery, MatchesNothing) {
  const EmptyQuery q;
  const RamSearcher searcher({RamSegment(3), RamSegment(4)});
  const schema::Schema schema = schema::SchemaBuilder().build();
  EXPECT_EQ(q.count(searcher, schema), 0u);
  const WeightPtr w = q.weight(EnableScoring::disabled_from_schema(schema));
  EXPECT_EQ(w->scorer(searcher.segment(0), 2.0f)->doc(), END_OF_DOCS);
  int calls = 0;
  w->for_each_no_score(searcher.segment(0), [&](std::span<const DocId> ids) {
    EXPECT_TRUE(ids.empty());
    ++calls;
  });
  // A segment without matches still reports one empty batch, so callbacks must accept an empty
  // span.
  EXPECT_EQ(calls, 1);
  w->for_each(searcher.segment(0), [&](DocId, Score) { ++calls; });
  // The threshold lies below zero, so even a document scoring 0 would be reported; calls staying
  // at 1 shows that there was none.
  w->for_each_pruning(-1.0f, searcher.segment(0), [&](DocId, Score) { return ++calls, 0.0f; });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(w->explain(searcher.segment(0), 0), error::ScrivelError);

  EmptyScorer e;
  EXPECT_EQ(e.seek_danger(3), docset::SeekDangerResult::lower_bound(END_OF_DOCS));
  // The lower bound never falls below the target: a target past END_OF_DOCS comes back unchanged,
  // while 3 is raised to END_OF_DOCS.
  EXPECT_EQ(e.seek_danger(END_OF_DOCS + 5u), docset::SeekDangerResult::lower_bound(END_OF_DOCS + 5u));
}

TEST(WeightLoops, PruningReportsOnlyDocumentsAboveTheThreshold) {
  const FixedWeight weight({1, 2, 3, 4}, {0.5f, 1.0f, 1.5f, 1.8f});
  std::vector<DocId> got;
  // The comparison is strict. 0.5 and 1.0 do not exceed the threshold 1.0, then 1.5 does and the
  // callback raises the threshold to 2.0, which shuts out 1.8.
  weight.for_each_pruning(1.0f, RamSegment(5), [&](DocId d, Score) {
    got.push_back(d);
    return 2.0f;  // after the first hit nothing at or below 2.0 passes
  });
  EXPECT_EQ(got, (std::vector<DocId>{3}));

  // The match-all weight scores 1.0: threshold 1.0 lets nothing through;
  // threshold 0.5 runs until the callback raises it to 1.0.
  const AllWeight all;
  got.clear();
  all.for_each_pruning(1.0f, RamSegment(5), [&](DocId d, Score) { return got.push_back(d), 1.0f; });
  EXPECT_TRUE(got.empty());
  all.for_each_pruning(0.5f, RamSegment(5), [&](DocId d, Score) { return got.push_back(d), d >= 2 ? 1.0f : 0.5f; });
  EXPECT_EQ(got, (std::vector<DocId>{0, 1, 2}));
}

TEST(BoostQuery, ScalesScoresOnlyWhenScoring) {
  const schema::Schema schema = schema::SchemaBuilder().build();
  const RamSearcher searcher({RamSegment(5), RamSegment(7, {0})});
  // Enabling scoring needs a provider, but FixedWeight never reads statistics, so zeros are
  // enough.
  class NoStats final : public Bm25StatisticsProvider {
    std::uint64_t total_num_tokens(schema::Field) const override { return 0; }
    std::uint64_t total_num_docs() const override { return 0; }
    std::uint64_t doc_freq(const schema::Term&) const override { return 0; }
  } stats;
  const BoostQuery q(std::make_unique<FixedQuery>(std::vector<DocId>{0, 3}, std::vector<Score>{1.5f, 0.25f}), 2.0f);
  EXPECT_EQ(q.debug_text(), "Boost(query=Fixed, boost=2)");
  EXPECT_EQ(q.box_clone()->debug_text(), q.debug_text());

  const WeightPtr scoring = q.weight(EnableScoring::enabled_from_statistics_provider(stats, searcher, schema));
  std::vector<Score> scores;
  scoring->for_each(searcher.segment(0), [&](DocId, Score s) { scores.push_back(s); });
  // Each stored score doubled: 1.5 becomes 3.0 and 0.25 becomes 0.5.
  EXPECT_EQ(scores, (std::vector<Score>{3.0f, 0.5f}));
  const Explanation e = scoring->explain(searcher.segment(0), 0);
  EXPECT_EQ(e.description(), "Boost x2 of ...");
  EXPECT_FLOAT_EQ(e.value(), 3.0f);
  ASSERT_EQ(e.details()->size(), 1u);
  // The single detail is the inner explanation before boosting, so 2 times 1.5 accounts for the
  // 3.0 above.
  EXPECT_FLOAT_EQ((*e.details())[0].value(), 1.5f);

  const WeightPtr plain = q.weight(EnableScoring::disabled_from_schema(schema));
  // Without scoring a boost has no effect, so no BoostWeight is put around the inner weight.
  EXPECT_EQ(dynamic_cast<BoostWeight*>(plain.get()), nullptr);
  // Query::count: 2 documents in the first segment, 1 alive in the second.
  EXPECT_EQ(q.count(searcher, schema), 3u);
  // 5 documents in the first segment plus 6 alive of the 7 in the second.
  EXPECT_EQ(AllQuery().count(searcher, schema), 11u);
  EXPECT_FLOAT_EQ(q.explain(stats, searcher, schema, DocAddress{1, 3}).value(), 0.5f);
  // The searcher has segments 0 and 1 only, so ordinal 2 must be refused.
  EXPECT_THROW(q.explain(stats, searcher, schema, DocAddress{2, 0}), error::ScrivelError);
}

TEST(ConstScorer, ForwardsTheDocSetAndScoresTheConstant) {
  ConstScorer<VecScorer> s(VecScorer({2, 5, 9}), 0.75f);
  // A found result leaves the scorer standing on 5. That makes the score() call valid, and drain
  // then starts at 5, with 2 already passed.
  EXPECT_EQ(s.seek_danger(5), docset::SeekDangerResult::found());
  EXPECT_FLOAT_EQ(s.score(), 0.75f);
  EXPECT_EQ(drain(s), (std::vector<DocId>{5, 9}));
}

}  // namespace
}  // namespace scrivel::query::simple_queries_test
