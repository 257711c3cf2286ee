// Running a query over a searcher: the BM25 statistics a searcher provides,
// and the search entry points that build the weight once and collect every
// segment with a collector.
//
// A collector offers collect_segment(weight, segment ordinal, segment
// reader), which may run on several threads at once, and merge_fruits(list
// of per-segment results in segment order).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "scrivel/core/executor.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/query.h"
#include "scrivel/reader/searcher.h"

namespace scrivel::query {

// The searcher's collection statistics as BM25 reads them. The searcher must
// outlive the adapter.
class SearcherStatistics final : public Bm25StatisticsProvider {
 public:
  explicit SearcherStatistics(const reader::Searcher& searcher) : searcher_(searcher) {}
  std::uint64_t total_num_tokens(schema::Field field) const override { return searcher_.total_num_tokens(field); }
  std::uint64_t total_num_docs() const override { return searcher_.total_num_docs(); }
  std::uint64_t doc_freq(const schema::Term& term) const override { return searcher_.doc_freq(term); }
  const reader::Searcher* counted_searcher() const override { return &searcher_; }

 private:
  const reader::Searcher& searcher_;
};

// Collects every segment of the searcher with the executor and merges the
// results in segment order. Throws ScrivelError: the weight's, or the first
// segment's error as the executor reports it.
template <class Collector>
auto search_with_executor(const reader::Searcher& searcher, const Query& query, const Collector& collector,
                          const core::Executor& executor, const EnableScoring& enable_scoring) {
  const WeightPtr weight = query.weight(enable_scoring);
  std::vector<std::pair<std::uint32_t, const reader::SegmentReader*>> segments;
  segments.reserve(searcher.segment_readers().size());
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    segments.emplace_back(ord, &searcher.segment_readers()[ord]);
  }
  auto fruits = executor.map(
      [&](const std::pair<std::uint32_t, const reader::SegmentReader*>& segment) {
        return collector.collect_segment(*weight, segment.first, *segment.second);
      },
      std::move(segments));
  return collector.merge_fruits(std::move(fruits));
}

// Scores with the given statistics; runs on the index's executor.
template <class Collector>
auto search_with_statistics_provider(const reader::Searcher& searcher, const Query& query,
                                     const Collector& collector, const Bm25StatisticsProvider& statistics) {
  return search_with_executor(
      searcher, query, collector, searcher.index().search_executor(),
      EnableScoring::enabled_from_statistics_provider(statistics, searcher, searcher.schema()));
}

// Scores with the searcher's own statistics.
template <class Collector>
auto search(const reader::Searcher& searcher, const Query& query, const Collector& collector) {
  const SearcherStatistics statistics(searcher);
  return search_with_statistics_provider(searcher, query, collector, statistics);
}

}  // namespace scrivel::query
