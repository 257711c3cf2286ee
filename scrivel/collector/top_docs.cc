#include "scrivel/collector/top_docs.h"

#include <algorithm>
#include <limits>

#include "scrivel/collector/sort_key_top_collector.h"

namespace scrivel::collector {
namespace {

constexpr float LOWEST_SCORE = std::numeric_limits<float>::lowest();

// Runs the weight's pruning loop over one segment into top, which may
// already hold better entries of earlier segments: its threshold then lets
// the scorers skip from the first document on. address maps a document of
// the segment to the computer's document type.
template <typename D, typename Address>
void collect_segment_into(TopNComputer<D>& top, const query::Weight& weight, const query::SegmentReader& segment,
                          Address&& address) {
  const common::ReadOnlyBitSet* alive = segment.has_deletes() ? &segment.alive_bitset()->bitset() : nullptr;
  float last_threshold = top.threshold().value_or(LOWEST_SCORE);
  weight.for_each_pruning(last_threshold, segment, [&](query::DocId doc, float score) {
    if (alive != nullptr && !alive->contains(doc)) return last_threshold;
    top.push(score, address(doc));
    last_threshold = top.threshold().value_or(LOWEST_SCORE);
    return last_threshold;
  });
}

}  // namespace

std::vector<ScoredAddress> collect_segment_top_k(std::size_t k, const query::Weight& weight,
                                                 const query::SegmentReader& segment, std::uint32_t segment_ord) {
  if (k == 0) return {};
  // No segment yields more than max_doc entries: a huge k reserves no more.
  TopNComputer<query::DocId> top(std::min<std::size_t>(k, segment.max_doc()));
  collect_segment_into(top, weight, segment, [](query::DocId doc) { return doc; });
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
  // One computer over every segment in segment order: the documents reach
  // it in address order, as within one segment, so a later segment starts
  // under the threshold the earlier ones left and the strict comparison
  // still drops only entries ranked after the kept ones. The result is the
  // merge of per-segment lists, without collecting each segment's best from
  // scratch.
  std::uint64_t max_docs = 0;
  for (const query::SegmentReader& segment : searcher.segment_readers()) max_docs += segment.max_doc();
  if (offset_ >= max_docs) return {};
  TopNComputer<DocAddress> top(static_cast<std::size_t>(std::min<std::uint64_t>(end(), max_docs)));
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    collect_segment_into(top, *weight, searcher.segment_reader(ord),
                         [ord](query::DocId doc) { return DocAddress{ord, doc}; });
  }
  std::vector<ComparableDoc<DocAddress>> best = std::move(top).into_sorted_vec();
  std::vector<ScoredAddress> result;
  result.reserve(best.size() - std::min(best.size(), offset_));
  for (std::size_t i = offset_; i < best.size(); ++i) result.emplace_back(best[i].sort_key, best[i].doc);
  return result;
}

std::size_t TopDocs::end() const {
  return offset_ > std::numeric_limits<std::size_t>::max() - limit_ ? std::numeric_limits<std::size_t>::max()
                                                                     : offset_ + limit_;
}

sort_key_top_collector::TopBySortKeyCollector TopDocs::by_score() const {
  return sort_key_top_collector::TopBySortKeyCollector(sort_key::sort_by_score::SortBySimilarityScore(),
                                                       sort_key_top_collector::DocRange{offset_, end()});
}

std::vector<ScoredAddress> TopDocs::collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                                    const query::SegmentReader& segment) const {
  return by_score().collect_segment(weight, segment_ord, segment);
}

std::vector<ScoredAddress> TopDocs::merge_fruits(std::vector<std::vector<ScoredAddress>> segment_lists) const {
  return by_score().merge_fruits(std::move(segment_lists));
}

}  // namespace scrivel::collector
