// Top-k collection by score: each segment keeps its best k through the
// weight's pruning loop, then the segments' lists merge into the final order.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/collector/top_n_computer.h"
#include "scrivel/query/query.h"

namespace scrivel::collector {

namespace sort_key_top_collector {
class TopBySortKeyCollector;
}  // namespace sort_key_top_collector

using query::DocAddress;
using ScoredAddress = std::pair<float, DocAddress>;

// The best k documents of one segment, best first, deleted documents
// skipped. Errors of the weight are thrown unchanged.
std::vector<ScoredAddress> collect_segment_top_k(std::size_t k, const query::Weight& weight,
                                                 const query::SegmentReader& segment, std::uint32_t segment_ord);

// The entries ranked [start, end) of the per-segment lists (given in
// segment order, each best first).
std::vector<ScoredAddress> merge_top_k(std::size_t start, std::size_t end,
                                       std::span<const std::vector<ScoredAddress>> segment_lists);

class TopDocs {
 public:
  // A limit of 0 is refused with InvalidArgument "Limit must be greater than 0".
  static TopDocs with_limit(std::size_t limit);
  TopDocs and_offset(std::size_t offset) const { return TopDocs(limit_, offset); }

  // Builds the weight with scoring enabled and collects every segment.
  std::vector<ScoredAddress> search(const query::Query& query, const query::Bm25StatisticsProvider& statistics,
                                    const reader::Searcher& searcher, const schema::Schema& schema) const;

  // The collector by score for the ranks [offset, offset + limit), whose
  // halves the two below are (sort_key_top_collector.h).
  sort_key_top_collector::TopBySortKeyCollector by_score() const;
  // The collector's two halves, for a search that visits the segments
  // itself (query::search_with_executor): one segment's best hits, best
  // first, and the merge of every segment's list, given in segment order.
  std::vector<ScoredAddress> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                             const query::SegmentReader& segment) const;
  std::vector<ScoredAddress> merge_fruits(std::vector<std::vector<ScoredAddress>> segment_lists) const;

  std::size_t limit() const { return limit_; }
  std::size_t offset() const { return offset_; }

 private:
  TopDocs(std::size_t limit, std::size_t offset) : limit_(limit), offset_(offset) {}
  // One past the last rank wanted, saturated.
  std::size_t end() const;
  std::size_t limit_;
  std::size_t offset_;
};

}  // namespace scrivel::collector
