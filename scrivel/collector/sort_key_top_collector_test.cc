// The top-k collector by score and the computer it keeps its best entries
// in, under the names the collector's callers use.
#include "scrivel/collector/sort_key_top_collector.h"

#include <gtest/gtest.h>

#include <compare>
#include <utility>
#include <vector>

#include "scrivel/collector/score_table_testing.h"
#include "scrivel/collector/top_n_computer.h"
#include "scrivel/query/searcher_search.h"
#include "scrivel/query/vec_scorer_testing.h"

namespace scrivel::collector::sort_key_top_collector_test {
namespace {

using query::DocId;
using query::Score;
using query::testing::RamSearcher;
using query::testing::RamSegment;
using sort_key::order::NaturalComparator;
using sort_key::sort_by_score::SortBySimilarityScore;
using sort_key_top_collector::DocRange;
using sort_key_top_collector::TopBySortKeyCollector;
using testing::TableQuery;
using top_collector::ComparableDoc;
using top_score_collector::TopNComputer;

// The computer created by new_with_comparator keeps twice its size, cuts
// back to the best and drops whatever does not beat the cut.
TEST(TopNComputer, NewWithNaturalComparator) {
  TopNComputer<DocId> top = TopNComputer<DocId>::new_with_comparator(3, NaturalComparator{});
  for (DocId d = 0; d < 6; ++d) top.push(static_cast<Score>(d + 1), d);
  EXPECT_FALSE(top.threshold().has_value());
  top.push(7.0f, 6);  // finds the buffer full: keeps 6, 5, 4 and cuts at 3
  EXPECT_EQ(top.threshold(), 3.0f);
  top.push(3.0f, 0);  // equal to the threshold: dropped, whatever its document
  top.push(3.5f, 7);
  EXPECT_EQ(std::move(top).into_sorted_vec(),
            (std::vector<ComparableDoc<DocId>>{{7.0f, 6}, {6.0f, 5}, {5.0f, 4}}));
}

// The comparator decides which key is best.
TEST(TopNComputer, TheComparatorOrdersTheKeys) {
  struct LowestFirst {
    std::strong_ordering compare(float lhs, float rhs) const {
      return NaturalComparator().compare(rhs, lhs);
    }
  };
  auto top = TopNComputer<DocId, LowestFirst>::new_with_comparator(2, LowestFirst{});
  for (const auto& [score, d] :
       std::vector<std::pair<Score, DocId>>{{5, 0}, {1, 1}, {4, 2}, {1, 3}, {2, 4}}) {
    top.push(score, d);
  }
  EXPECT_EQ(std::move(top).into_sorted_vec(),
            (std::vector<ComparableDoc<DocId>>{{1.0f, 1}, {1.0f, 3}}));
}

// Higher scores first; equal scores by lower segment ordinal, then lower
// document; deleted documents never; the document range cuts the ranks.
TEST(TopBySortKeyCollector, SortsByScoreThenAddress) {
  const RamSearcher searcher({RamSegment(3), RamSegment(4, {3})});
  const TableQuery query(
      {{3, {{0, 1.0f}, {1, 3.0f}, {2, 2.0f}}}, {4, {{0, 3.0f}, {1, 2.0f}, {3, 9.0f}}}});
  const core::Executor& executor = searcher.searcher().index().search_executor();
  const query::EnableScoring scoring = query::EnableScoring::enabled_from_searcher(searcher);
  struct Case {
    DocRange range;
    std::vector<ScoredAddress> expected;
  };
  const std::vector<Case> cases = {
      {{0, 10}, {{3.0f, {0, 1}}, {3.0f, {1, 0}}, {2.0f, {0, 2}}, {2.0f, {1, 1}}, {1.0f, {0, 0}}}},
      {{0, 1}, {{3.0f, {0, 1}}}},
      {{1, 3}, {{3.0f, {1, 0}}, {2.0f, {0, 2}}}},
      {{2, 2}, {}},
  };
  for (const Case& c : cases) {
    const TopBySortKeyCollector collector(SortBySimilarityScore(), c.range);
    EXPECT_EQ(query::search_with_executor(searcher, query, collector, executor, scoring),
              c.expected)
        << c.range.start << ".." << c.range.end;
  }
  // A segment's own best k, deleted documents skipped.
  const query::WeightPtr weight = query.weight(scoring);
  std::vector<ScoredAddress> segment_best =
      SortBySimilarityScore().collect_segment_top_k(2, *weight, searcher.segment(1), 1);
  std::sort(segment_best.begin(), segment_best.end());
  EXPECT_EQ(segment_best, (std::vector<ScoredAddress>{{2.0f, {1, 1}}, {3.0f, {1, 0}}}));
  EXPECT_TRUE(
      SortBySimilarityScore().collect_segment_top_k(0, *weight, searcher.segment(1), 1).empty());
}

// The top-documents collector by score is this collector over its ranks.
TEST(TopBySortKeyCollector, BuiltByTopDocs) {
  const DocRange range = TopDocs::with_limit(3).and_offset(2).by_score().doc_range();
  EXPECT_EQ(range.start, 2u);
  EXPECT_EQ(range.end, 5u);
}

}  // namespace
}  // namespace scrivel::collector::sort_key_top_collector_test
