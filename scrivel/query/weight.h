// A query bound to one searcher: holds what the query needs of index-wide
// statistics and builds one scorer per segment. Errors are thrown as
// ScrivelError; iteration itself never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "scrivel/query/explanation.h"
#include "scrivel/query/scorer.h"
#include "scrivel/reader/segment_reader.h"

namespace scrivel::query {

using reader::SegmentReader;

using ScoredDocCallback = std::function<void(DocId, Score)>;
using DocBatchCallback = std::function<void(std::span<const DocId>)>;
// Receives a document that beat the threshold and returns the new threshold.
using PruningCallback = std::function<Score(DocId, Score)>;

class Weight {
 public:
  virtual ~Weight() = default;

  // boost multiplies every score.
  virtual ScorerPtr scorer(const SegmentReader& segment, Score boost) const = 0;
  // InvalidArgument "Document #(<doc>) does not match" for a document the
  // query does not match.
  virtual Explanation explain(const SegmentReader& segment, DocId doc) const = 0;
  // Alive matching documents of the segment.
  virtual std::uint32_t count(const SegmentReader& segment) const;
  // Every matching document in increasing order with its score.
  virtual void for_each(const SegmentReader& segment, const ScoredDocCallback& callback) const;
  // Matching documents in batches of up to 64; the last batch may be empty.
  virtual void for_each_no_score(const SegmentReader& segment, const DocBatchCallback& callback) const;
  // Documents scoring strictly above the threshold in force, in increasing
  // order; may leave out documents that cannot beat it.
  virtual void for_each_pruning(Score threshold, const SegmentReader& segment, const PruningCallback& callback) const;
};

using WeightPtr = std::unique_ptr<Weight>;

void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback);
void for_each_docset_buffered(docset::DocSet& docset, std::span<DocId, docset::DOC_BUFFER_LEN> buffer,
                              const DocBatchCallback& callback);
void for_each_pruning_scorer(Scorer& scorer, Score threshold, const PruningCallback& callback);

}  // namespace scrivel::query
