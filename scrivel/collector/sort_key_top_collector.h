// Top-k collection by a sort key: the collector the top-documents collector
// builds (TopDocs), here for the one sort key the engine has, the
// similarity score. Each segment keeps its best entries with the sort key
// computer; the collector merges the segments' lists and keeps the ranks of
// its document range, best first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/collector/top_docs.h"
#include "scrivel/query/weight.h"

namespace scrivel::collector::sort_key::sort_by_score {

// Orders documents by their score, higher first, ties by lower address.
class SortBySimilarityScore {
 public:
  // At most k best (score, address) pairs of the segment, deleted documents
  // skipped, through the weight's pruning loop. Throws the weight's
  // ScrivelError.
  std::vector<ScoredAddress> collect_segment_top_k(std::size_t k, const query::Weight& weight,
                                                   const query::SegmentReader& segment_reader,
                                                   std::uint32_t segment_ord) const {
    return collector::collect_segment_top_k(k, weight, segment_reader, segment_ord);
  }
};

}  // namespace scrivel::collector::sort_key::sort_by_score

namespace scrivel::collector::sort_key_top_collector {

// The ranks [start, end) of a search, counted from 0 at the best.
struct DocRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

class TopBySortKeyCollector {
 public:
  TopBySortKeyCollector(sort_key::sort_by_score::SortBySimilarityScore sort_key_computer,
                        DocRange doc_range)
      : sort_key_computer_(sort_key_computer), doc_range_(doc_range) {}

  const DocRange& doc_range() const { return doc_range_; }

  // The best doc_range().end entries of one segment.
  std::vector<ScoredAddress> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                             const query::SegmentReader& segment_reader) const {
    return sort_key_computer_.collect_segment_top_k(doc_range_.end, weight, segment_reader,
                                                    segment_ord);
  }
  // The entries ranked in the document range over every segment's list
  // (given in segment order), best first: higher score, then lower
  // (segment ordinal, document).
  std::vector<ScoredAddress> merge_fruits(
      std::vector<std::vector<ScoredAddress>> segment_lists) const {
    return merge_top_k(doc_range_.start, doc_range_.end, segment_lists);
  }

 private:
  sort_key::sort_by_score::SortBySimilarityScore sort_key_computer_;
  DocRange doc_range_;
};

}  // namespace scrivel::collector::sort_key_top_collector
