// Searching through a searcher's own members, and scoring with the
// searcher's own statistics.
#include "scrivel/query/searcher_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scrivel/collector/top_docs.h"
#include "scrivel/query/term_query/term_query.h"
#include "scrivel/query/written_index_testing.h"
#include "scrivel/schema/text_options.h"

namespace scrivel::query::searcher_search_test {
namespace {

using collector::ScoredAddress;
using collector::TopDocs;
using schema::Term;
using testing::WrittenIndex;

// Every document holds every term: the least informative statistics.
class EveryDocHoldsEveryTerm final : public Bm25StatisticsProvider {
 public:
  // Only a reference is kept, so the real statistics must outlive this object.
  explicit EveryDocHoldsEveryTerm(const Bm25StatisticsProvider& real) : real_(real) {}
  std::uint64_t total_num_tokens(schema::Field field) const override {
    return real_.total_num_tokens(field);
  }
  std::uint64_t total_num_docs() const override { return real_.total_num_docs(); }
  // BM25 weighs a term less the more documents hold it. Reporting 6 of 6 documents instead of 3 of
  // 6 therefore lowers each score for "apple".
  std::uint64_t doc_freq(const Term&) const override { return real_.total_num_docs(); }

 private:
  const Bm25StatisticsProvider& real_;
};

// Two segments of three documents each. "apple" occurs in documents 0 and 1 of the first segment
// and in document 1 of the second, so results must be merged across segments.
struct Fixture {
  Fixture()
      : index([] {
          schema::SchemaBuilder builder;
          builder.add_text_field("body",
                                 schema::TextOptions().set_indexing_options(
                                     schema::TextFieldIndexing()
                                         .set_index_option(schema::IndexRecordOption::WithFreqs)
                                         .set_tokenizer("default")));
          return builder.build();
        }()),
        body(index.schema().get_field("body")) {
    for (const std::vector<std::string>& texts : std::vector<std::vector<std::string>>{
             {"apple pear", "apple", "plum"}, {"pear", "apple apple apple", "fig"}}) {
      std::vector<schema::document::CompactDoc> docs;
      for (const std::string& text : texts) {
        docs.emplace_back();
        docs.back().add_field_value(body, std::string_view(text));
      }
      // Each call adds one segment, so the outer list fixes the segment ordinals and the inner
      // list the document ids the tests expect.
      index.add_segment(std::move(docs));
    }
  }

  TermQuery query(const std::string& word) const {
    return TermQuery(Term::from_field_text(body, word), schema::IndexRecordOption::WithFreqs);
  }

  WrittenIndex index;
  // Declared after index because its initializer looks the field up in the index's schema; members
  // are initialized in declaration order.
  schema::Field body;
};

// Drops the scores, so two hit lists can be compared by documents and their order alone.
std::vector<DocAddress> addresses(const std::vector<ScoredAddress>& hits) {
  std::vector<DocAddress> out;
  for (const ScoredAddress& hit : hits) out.push_back(hit.second);
  return out;
}

// Both members visit every segment in order with one weight; the statistics
// provider decides the scores, the executor only where segments run.
TEST(SearcherSearch, MembersScoreWithTheGivenStatisticsOnAnyExecutor) {
  const Fixture f;
  const reader::Searcher& searcher = f.index.searcher();
  const TermQuery apple = f.query("apple");
  const TopDocs top = TopDocs::with_limit(10);

  const SearcherStatistics own(searcher);
  const std::vector<ScoredAddress> hits = searcher.search_with_statistics_provider(apple, top, own);
  // The three occurrences in {1, 1} rank first. The other two hold the word once, and the one-word
  // {0, 1} beats the two-word {0, 0}, since BM25 favours shorter fields: the average here is 9
  // tokens over 6 documents, or 1.5.
  EXPECT_EQ(addresses(hits), (std::vector<DocAddress>{{1, 1}, {0, 1}, {0, 0}}));

  // The temporary provider lives until the end of this full expression, which covers the whole
  // search.
  const std::vector<ScoredAddress> flat =
      searcher.search_with_statistics_provider(apple, top, EveryDocHoldsEveryTerm(own));
  ASSERT_EQ(addresses(flat), addresses(hits));
  // Term frequencies and lengths are unchanged, so the order stays and each score alone must drop.
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_LT(flat[i].first, hits[i].first) << i;

  const core::Executor pool = core::Executor::multi_thread(2, "test-members-");
  // Compares scores as well as addresses, exactly: running segments on two threads must change
  // neither the values nor the merged order.
  EXPECT_EQ(searcher.search_with_executor(apple, top, pool,
                                          EnableScoring::enabled_from_searcher(searcher)),
            hits);
  // Without scoring the same documents match.
  const std::vector<ScoredAddress> unscored = searcher.search_with_executor(
      apple, top, pool, EnableScoring::disabled_from_searcher(searcher, searcher.schema()));
  // Only the number of hits is compared, as the ranking means nothing without scores.
  EXPECT_EQ(unscored.size(), hits.size());
}

// enabled_from_searcher reads the statistics of the searcher itself, also
// from a copy that outlives the original.
TEST(EnableScoring, FromSearcherUsesTheSearchersStatistics) {
  const Fixture f;
  const reader::Searcher& searcher = f.index.searcher();
  // Held in an optional so that the original can be destroyed while its copy is still in use. The
  // statistics must then be kept alive by the copy itself.
  std::optional<EnableScoring> original(EnableScoring::enabled_from_searcher(searcher));
  const EnableScoring scoring = *original;
  original.reset();
  EXPECT_TRUE(scoring.is_scoring_enabled());
  // Identity is checked, not equality: the searcher and schema are referred to and not copied, so
  // they must outlive the scoring mode.
  EXPECT_EQ(scoring.searcher(), &searcher);
  EXPECT_EQ(&scoring.schema(), &searcher.schema());
  ASSERT_NE(scoring.statistics_provider(), nullptr);
  EXPECT_EQ(scoring.statistics_provider()->counted_searcher(), &searcher);
  // Counts span both segments: 3 + 3 documents in all, with "apple" in 2 + 1 of them.
  EXPECT_EQ(scoring.statistics_provider()->total_num_docs(), 6u);
  EXPECT_EQ(scoring.statistics_provider()->doc_freq(Term::from_field_text(f.body, "apple")), 3u);
  // The weight scores as with the searcher's statistics handed in.
  const TermQuery apple = f.query("apple");
  const TopDocs top = TopDocs::with_limit(10);
  // search() builds its own statistics from the same searcher, so the hits must agree down to the
  // scores.
  EXPECT_EQ(searcher.search_with_executor(apple, top, searcher.index().search_executor(), scoring),
            search(searcher, apple, top));
}

}  // namespace
}  // namespace scrivel::query::searcher_search_test
