#include "scrivel/collector/top_docs.h"

#include <algorithm>
#include <limits>

namespace scrivel::collector {
namespace {

constexpr float LOWEST_SCORE = std::numeric_limits<float>::lowest();

}  // namespace

std::vector<ScoredAddress> collect_segment_top_k(std::size_t k, const query::Weight& weight,
                                                 const query::SegmentReader& segment, std::uint32_t segment_ord) {
  if (k == 0) return {};
  // No segment yields more than max_doc entries: a huge k reserves no more.
  TopNComputer<query::DocId> top(std::min<std::size_t>(k, segment.max_doc()));
  const common::ReadOnlyBitSet* alive = segment.has_deletes() ? &segment.alive_bitset()->bitset() : nullptr;
  float last_threshold = LOWEST_SCORE;
  weight.for_each_pruning(LOWEST_SCORE, segment, [&](query::DocId doc, float score) {
    if (alive != nullptr && !alive->contains(doc)) return last_threshold;
    top.push(score, doc);
    last_threshold = top.threshold().value_or(LOWEST_SCORE);
    return last_threshold;
  });
  // Best first: the merge's strict threshold then meets equal scores in
  // address order and never drops one that ranks before a kept one.
  std::vector<ComparableDoc<query::DocId>> best = std::move(top).into_sorted_vec();
  std::vector<ScoredAddress> result;
  result.reserve(best.size());
  for (const ComparableDoc<query::DocId>& entry : best) {
    result.emplace_back(entry.sort_key, DocAddress{segment_ord, entry.doc});
  }
  return result;
}

std::vector<ScoredAddress> merge_top_k(std::size_t start, std::size_t end,
                                       std::span<const std::vector<ScoredAddress>> segment_lists) {
  if (start >= end) return {};
  std::size_t total = 0;
  for (const std::vector<ScoredAddress>& list : segment_lists) total += list.size();
  TopNComputer<DocAddress> top(std::min(end, total));
  for (const std::vector<ScoredAddress>& list : segment_lists) {
    for (const auto& [score, address] : list) top.push(score, address);
  }
  std::vector<ComparableDoc<DocAddress>> best = std::move(top).into_sorted_vec();
  std::vector<ScoredAddress> result;
  for (std::size_t i = start; i < best.size(); ++i) result.emplace_back(best[i].sort_key, best[i].doc);
  return result;
}

TopDocs TopDocs::with_limit(std::size_t limit) {
  if (limit == 0) throw error::ScrivelError::invalid_argument("Limit must be greater than 0");
  return TopDocs(limit, 0);
}

std::vector<ScoredAddress> TopDocs::search(const query::Query& query, const query::Bm25StatisticsProvider& statistics,
                                           const reader::Searcher& searcher, const schema::Schema& schema) const {
  const query::WeightPtr weight =
      query.weight(query::EnableScoring::enabled_from_statistics_provider(statistics, searcher, schema));
  const std::size_t end = this->end();
  std::vector<std::vector<ScoredAddress>> lists;
  lists.reserve(searcher.segment_readers().size());
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    lists.push_back(collect_segment_top_k(end, *weight, searcher.segment_reader(ord), ord));
  }
  return merge_top_k(offset_, end, lists);
}

std::size_t TopDocs::end() const {
  return offset_ > std::numeric_limits<std::size_t>::max() - limit_ ? std::numeric_limits<std::size_t>::max()
                                                                     : offset_ + limit_;
}

std::vector<ScoredAddress> TopDocs::collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                                    const query::SegmentReader& segment) const {
  return collect_segment_top_k(end(), weight, segment, segment_ord);
}

std::vector<ScoredAddress> TopDocs::merge_fruits(std::vector<std::vector<ScoredAddress>> segment_lists) const {
  return merge_top_k(offset_, end(), segment_lists);
}

}  // namespace scrivel::collector
