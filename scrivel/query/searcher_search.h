// Running a query over a searcher: the search entry points that build the
// weight once and collect every segment with a collector, as free functions
// and as the members reader::Searcher declares for them.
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

namespace scrivel::reader {

template <class Query, class Collector, class EnableScoring>
auto Searcher::search_with_executor(const Query& query, const Collector& collector, const core::Executor& executor,
                                    const EnableScoring& enable_scoring) const {
  return query::search_with_executor(*this, query, collector, executor, enable_scoring);
}

template <class Query, class Collector, class StatisticsProvider>
auto Searcher::search_with_statistics_provider(const Query& query, const Collector& collector,
                                               const StatisticsProvider& statistics) const {
  return query::search_with_statistics_provider(*this, query, collector, statistics);
}

}  // namespace scrivel::reader
