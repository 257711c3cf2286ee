/*
 * Builds the shared query operations on weight(): explain asks it about one document with scoring
 * on, and count sums it over the segments with scoring off.
 */
#include "scrivel/query/query.h"

namespace scrivel::query {

Explanation Query::explain(const Bm25StatisticsProvider& statistics, const Searcher& searcher,
                           const schema::Schema& schema, DocAddress address) const {
  WeightPtr w = weight(EnableScoring::enabled_from_statistics_provider(statistics, searcher, schema));
  // Ordinals start at zero, so one equal to the number of readers is already out of range.
  if (address.segment_ord >= searcher.segment_readers().size()) {
    throw error::ScrivelError::invalid_argument("No segment with ordinal " + std::to_string(address.segment_ord));
  }
  return w->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

std::uint64_t Query::count(const Searcher& searcher, const schema::Schema& schema) const {
  WeightPtr w = weight(EnableScoring::disabled_from_searcher(searcher, schema));
  std::uint64_t total = 0;
  for (const SegmentReader& segment : searcher.segment_readers()) total += w->count(segment);
  return total;
}

// Visits nothing unless a query overrides it to report its terms.
void Query::query_terms(const TermVisitor&) const {}

}  // namespace scrivel::query
