// The term query bound to one searcher: its BM25 weight from the searcher's
// statistics and, per segment, one of three scorers: BM25 over the term's
// postings, nothing when the segment lacks the term, or every document when
// scores are not needed and every document holds the term.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/index/segment_id.h"
#include "scrivel/query/all_query.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/term_query/term_scorer.h"
#include "scrivel/query/weight.h"
#include "scrivel/schema/index_record_option.h"
#include "scrivel/schema/term.h"

namespace scrivel::query {

struct EmptyMatch {};
// The term scorer by value; EmptyMatch for a segment without the term.
using TermOrEmptyOrAllScorer = std::variant<TermScorer, EmptyMatch, AllScorer>;

class TermWeight final : public Weight {
 public:
  // The term's entry in each segment of the searcher the weight was built
  // for, read once while counting its documents; sorted by segment id.
  using SegmentTermInfos = std::vector<std::pair<index::SegmentId, std::optional<termdict::TermInfo>>>;

  // record_option: what the scorers read of the postings (Basic when scoring
  // is disabled). segment_term_infos: as above; a segment it lacks is looked
  // up.
  TermWeight(schema::Term term, schema::IndexRecordOption record_option, Bm25Weight similarity_weight,
             bool scoring_enabled, SegmentTermInfos segment_term_infos = {})
      : term_(std::move(term)),
        index_record_option_(record_option),
        similarity_weight_(std::move(similarity_weight)),
        scoring_enabled_(scoring_enabled),
        segment_term_infos_(std::move(segment_term_infos)) {}

  // Throws the segment's ScrivelError for an inverted index, postings or
  // field norms that cannot be read.
  TermOrEmptyOrAllScorer specialized_scorer(const SegmentReader& segment, Score boost) const;

  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override;
  // The BM25 tree with the context "Term=<term>".
  Explanation explain(const SegmentReader& segment, DocId doc) const override;
  // Without deletes: the term's document frequency, no postings read.
  std::uint32_t count(const SegmentReader& segment) const override;
  void for_each(const SegmentReader& segment, const ScoredDocCallback& callback) const override;
  // Nothing at all for a segment without the term.
  void for_each_no_score(const SegmentReader& segment, const DocBatchCallback& callback) const override;
  // Skips postings blocks whose bound falls below the threshold. A segment
  // where the unscored weight matches every document refuses it
  // (InvalidArgument).
  void for_each_pruning(Score threshold, const SegmentReader& segment, const PruningCallback& callback) const override;

  const schema::Term& term() const { return term_; }
  const Bm25Weight& similarity_weight() const { return similarity_weight_; }

 private:
  std::optional<termdict::TermInfo> term_info(const SegmentReader& segment,
                                              const reader::InvertedIndexReader& inverted_index) const;

  schema::Term term_;
  schema::IndexRecordOption index_record_option_;
  Bm25Weight similarity_weight_;
  bool scoring_enabled_;
  SegmentTermInfos segment_term_infos_;
};

}  // namespace scrivel::query
