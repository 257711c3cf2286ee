#include "scrivel/query/query.h"

namespace scrivel::query {

Explanation Query::explain(const Bm25StatisticsProvider& statistics, const SearcherView& searcher,
                           const schema::Schema& schema, DocAddress address) const {
  WeightPtr w = weight(EnableScoring::enabled_from_statistics_provider(statistics, searcher, schema));
  if (address.segment_ord >= searcher.num_segments()) {
    throw error::ScrivelError::invalid_argument("No segment with ordinal " + std::to_string(address.segment_ord));
  }
  return w->explain(searcher.segment(address.segment_ord), address.doc_id);
}

std::uint64_t Query::count(const SearcherView& searcher, const schema::Schema& schema) const {
  WeightPtr w = weight(EnableScoring::disabled_from_searcher(searcher, schema));
  std::uint64_t total = 0;
  for (std::size_t ord = 0; ord < searcher.num_segments(); ++ord) total += w->count(searcher.segment(ord));
  return total;
}

void Query::query_terms(const TermVisitor&) const {}

}  // namespace scrivel::query
