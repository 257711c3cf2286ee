/*
 * Feeds small in-memory segments with scores fixed by a table through the top-k collector and
 * compares the ranked addresses exactly. Each case takes three routes that must agree:
 * TopDocs::search, which carries one threshold from segment to segment, and the searcher's two
 * entry points, which use TopDocs as their collector. As the scores come from the table, the
 * statistics provider can answer zero to everything. The remaining tests cover a throwing segment,
 * NaN scores, a refused limit, the offset and a k of zero.
 */
#include "scrivel/collector/top_docs.h"

#include <limits>

#include <gtest/gtest.h>

#include "scrivel/collector/score_table_testing.h"
#include "scrivel/query/boost_query.h"
#include "scrivel/query/searcher_search.h"
#include "scrivel/query/vec_scorer_testing.h"

namespace scrivel::collector {
namespace {

using query::DocId;
using query::Score;
using query::testing::RamSearcher;
using query::testing::RamSegment;
using testing::TableQuery;
using testing::TableWeight;

class NoStats final : public query::Bm25StatisticsProvider {
  std::uint64_t total_num_tokens(schema::Field) const override { return 0; }
  std::uint64_t total_num_docs() const override { return 0; }
  std::uint64_t doc_freq(const schema::Term&) const override { return 0; }
};

// The temporary provider and the local schema both outlive the call, and the result holds only
// scores and addresses, so nothing refers to them afterwards.
std::vector<ScoredAddress> search(const TopDocs& top, const TableQuery& q, const RamSearcher& searcher) {
  const schema::Schema schema = schema::SchemaBuilder().build();
  return top.search(q, NoStats(), searcher, schema);
}

TEST(TopDocs, CollectsTheBestAcrossSegments) {
  struct Case {
    const char* name;
    std::size_t k;
    std::vector<RamSegment> segments;
    // The outer key is the document count given to RamSegment, deleted documents included, so
    // segments of one case differ in size to get rows of their own.
    std::map<DocId, std::vector<std::pair<DocId, Score>>> table;
    std::vector<ScoredAddress> expected;
  };
  // In the eight-segment case seven documents score 3.0 and k is 5. The lowest five addresses win,
  // so segment 6 contributes document 1 while its documents 2 and 3 fall off. The huge k is capped
  // by the two documents that exist, which keeps the buffer at four entries.
  const std::vector<Case> cases = {
      {"k 1", 1, {RamSegment(3)}, {{3, {{0, 1.0f}, {1, 3.0f}, {2, 2.0f}}}}, {{3.0f, {0, 1}}}},
      {"ties by document, then segment",
       3,
       {RamSegment(3), RamSegment(4)},
       {{3, {{1, 1.0f}, {2, 1.0f}}}, {4, {{0, 1.0f}, {3, 5.0f}}}},
       {{5.0f, {1, 3}}, {1.0f, {0, 1}}, {1.0f, {0, 2}}}},
      {"deleted never collected",
       2,
       {RamSegment(5, {4})},
       {{5, {{1, 1.0f}, {3, 2.0f}, {4, 9.0f}}}},
       {{2.0f, {0, 3}}, {1.0f, {0, 1}}}},
      {"k above the matches", 50, {RamSegment(5)}, {{5, {{1, 1.0f}, {3, 2.0f}}}}, {{2.0f, {0, 3}}, {1.0f, {0, 1}}}},
      // Equal scores spread over many segments: the merge meets them in
      // address order only when every segment's list comes best first.
      {"merge keeps the lower address at a tie",
       5,
       {RamSegment(10), RamSegment(11), RamSegment(12), RamSegment(13), RamSegment(14), RamSegment(15),
        RamSegment(16), RamSegment(17)},
       {{10, {}},
        {11, {{0, 3.0f}, {1, 1.0f}, {2, 1.0f}}},
        {12, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 2.0f}, {4, 1.0f}}},
        {13, {{0, 1.0f}, {1, 3.0f}, {2, 2.0f}, {4, 3.0f}, {5, 2.0f}}},
        {14, {}},
        {15, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}, {3, 3.0f}}},
        {16, {{0, 1.0f}, {1, 3.0f}, {2, 3.0f}, {3, 3.0f}, {5, 2.0f}}},
        {17, {}}},
       {{3.0f, {1, 0}}, {3.0f, {3, 1}}, {3.0f, {3, 4}}, {3.0f, {5, 3}}, {3.0f, {6, 1}}}},
      {"huge k", std::numeric_limits<std::size_t>::max(), {RamSegment(2)}, {{2, {{1, 1.0f}}}}, {{1.0f, {0, 1}}}},
  };
  // One pool serves all cases. Segments may finish in any order on it, yet the lists have to be
  // merged in segment order for the ties to come out as expected.
  const core::Executor pool = core::Executor::multi_thread(3, "test-search-");
  for (const Case& c : cases) {
    const RamSearcher searcher(c.segments);
    EXPECT_EQ(search(TopDocs::with_limit(c.k), TableQuery(c.table), searcher), c.expected) << c.name;
    // The same through the searcher's entry points, segments on the calling
    // thread and on a pool.
    const TopDocs top = TopDocs::with_limit(c.k);
    EXPECT_EQ(query::search(searcher, TableQuery(c.table), top), c.expected) << c.name;
    const query::EnableScoring scoring =
        query::EnableScoring::enabled_from_statistics_provider(NoStats(), searcher, searcher.searcher().schema());
    EXPECT_EQ(query::search_with_executor(searcher, TableQuery(c.table), top, pool, scoring), c.expected) << c.name;
  }
}

TEST(SearcherSearch, StatisticsAndSegmentErrors) {
  const RamSearcher searcher({RamSegment(3), RamSegment(4, {0})});
  // 3 + 4 documents: the deleted document 0 of the second segment still counts.
  EXPECT_EQ(query::SearcherStatistics(searcher).total_num_docs(), 7u);
  // A segment the table does not know makes its weight throw.
  const TableQuery partial({{3, {{0, 1.0f}}}});
  const core::Executor pool = core::Executor::multi_thread(2, "test-search-");
  const query::EnableScoring scoring =
      query::EnableScoring::enabled_from_statistics_provider(NoStats(), searcher, searcher.searcher().schema());
  // Segment 0 is in the table and segment 1 is not. The exception must reach the caller with its
  // type kept, not shrink the result to what segment 0 found.
  EXPECT_THROW(query::search_with_executor(searcher, partial, TopDocs::with_limit(2), pool, scoring),
               std::out_of_range);
}

// A boost that is not a number (an overflowing boost times zero) gives NaN
// scores: no pruning loop lets them through, and nothing fails.
TEST(TopDocs, NanScoresAreNeverCollected) {
  const RamSearcher searcher({RamSegment(5)});
  const query::BoostQuery q(std::make_unique<query::AllQuery>(),
                            std::numeric_limits<float>::infinity() * 0.0f);
  const schema::Schema schema = schema::SchemaBuilder().build();
  EXPECT_TRUE(TopDocs::with_limit(3).search(q, NoStats(), searcher, schema).empty());
  // Counting does not depend on scores, so all five documents still match.
  EXPECT_EQ(q.count(searcher, schema), 5u);
}

TEST(TopDocs, LimitZeroAndOffset) {
  // Catching by hand lets the message be compared as well as the type; FAIL is reached only if
  // with_limit returns.
  try {
    TopDocs::with_limit(0);
    FAIL();
  } catch (const error::ScrivelError& e) {
    EXPECT_EQ(e.text(), "Limit must be greater than 0");
  }
  const RamSearcher searcher({RamSegment(4)});
  const TableQuery q({{4, {{0, 4.0f}, {1, 3.0f}, {2, 2.0f}, {3, 1.0f}}}});
  // Ranks [1, 3) are wanted, so the computer keeps the best three, 4.0, 3.0 and 2.0, and the
  // result starts at index 1.
  EXPECT_EQ(search(TopDocs::with_limit(2).and_offset(1), q, searcher),
            (std::vector<ScoredAddress>{{3.0f, {0, 1}}, {2.0f, {0, 2}}}));
  // with_limit refuses 0, so this branch is tested by calling the free function directly.
  EXPECT_TRUE(collect_segment_top_k(0, TableWeight({{4, {{0, 1.0f}}}}), searcher.segment(0), 0).empty());
}

}  // namespace
}  // namespace scrivel::collector
