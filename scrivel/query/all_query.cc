/*
 * Matches every document of a segment by counting doc_ up to max_doc_, with no postings involved.
 * Deleted documents are not filtered out here.
 */
#include "scrivel/query/all_query.h"

#include "scrivel/query/boost_query.h"

namespace scrivel::query {

std::size_t AllScorer::fill_buffer(std::span<DocId, docset::DOC_BUFFER_LEN> buffer) {
  if (doc_ == END_OF_DOCS) return 0;
  const DocId remaining = max_doc_ - doc_;
  const std::size_t n = std::min<std::size_t>(remaining, docset::DOC_BUFFER_LEN);
  for (std::size_t i = 0; i < n; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
  // Ends as soon as the last id is handed out: from 90 with max_doc_ 100, ten ids are filled and
  // doc_ becomes END_OF_DOCS, not 100.
  doc_ = n == remaining ? END_OF_DOCS : doc_ + static_cast<DocId>(n);
  return n;
}

std::uint32_t AllScorer::count_including_deleted() {
  const std::uint32_t n = doc_ == END_OF_DOCS ? 0 : max_doc_ - doc_;
  doc_ = END_OF_DOCS;
  return n;
}

ScorerPtr AllWeight::scorer(const SegmentReader& segment, Score boost) const {
  AllScorer all(segment.max_doc());
  // A boost of 1 changes no score, so the wrapper is left out.
  if (boost == 1.0f) return std::make_unique<AllScorer>(all);
  return std::make_unique<BoostScorer>(all, boost);
}

Explanation AllWeight::explain(const SegmentReader& segment, DocId doc) const {
  if (doc >= segment.max_doc()) throw does_not_match(doc);
  return Explanation("AllQuery", 1.0f);
}

}  // namespace scrivel::query
