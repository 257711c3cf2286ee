/*
 * Default ways to run a query over one segment: each builds a scorer with boost 1.0 and walks it
 * to the end. A scorer already stands on its first match, so the loops read doc() before they
 * advance. Only count consults the segment's deletes.
 */
#include "scrivel/query/weight.h"

#include <array>

namespace scrivel::query {

void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback) {
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_docset_buffered(docset::DocSet& docset, std::span<DocId, docset::DOC_BUFFER_LEN> buffer,
                              const DocBatchCallback& callback) {
  std::size_t n;
  // A batch that is not full marks the end: 128 matches give batches of 64, 64 and 0. The buffer
  // is reused, so the callback must copy what it keeps.
  do {
    n = docset.fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
  } while (n == docset::DOC_BUFFER_LEN);
}

void for_each_pruning_scorer(Scorer& scorer, Score threshold, const PruningCallback& callback) {
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.advance()) {
    const Score s = scorer.score();
    // With threshold 1.0, scores 1.0, 3.0, 2.0 and a callback returning 3.0, only the second
    // document is passed on.
    if (s > threshold) threshold = callback(d, s);
  }
}

std::uint32_t Weight::count(const SegmentReader& segment) const {
  ScorerPtr s = scorer(segment, 1.0f);
  if (const fastfield::AliveBitSet* alive = segment.alive_bitset()) return s->count(alive->bitset());
  return s->count_including_deleted();
}

void Weight::for_each(const SegmentReader& segment, const ScoredDocCallback& callback) const {
  ScorerPtr s = scorer(segment, 1.0f);
  for_each_scorer(*s, callback);
}

void Weight::for_each_no_score(const SegmentReader& segment, const DocBatchCallback& callback) const {
  ScorerPtr s = scorer(segment, 1.0f);
  std::array<DocId, docset::DOC_BUFFER_LEN> buffer{};
  for_each_docset_buffered(*s, buffer, callback);
}

void Weight::for_each_pruning(Score threshold, const SegmentReader& segment, const PruningCallback& callback) const {
  ScorerPtr s = scorer(segment, 1.0f);
  for_each_pruning_scorer(*s, threshold, callback);
}

}  // namespace scrivel::query
