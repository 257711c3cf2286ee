// The phrase query bound to one searcher: the BM25 weight of its terms and,
// per segment, a phrase scorer over the terms' postings with positions.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "scrivel/fieldnorm/reader.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/phrase_query/phrase_scorer.h"
#include "scrivel/query/weight.h"
#include "scrivel/schema/term.h"

namespace scrivel::query {

using PhraseTerms = std::vector<std::pair<std::uint64_t, schema::Term>>;

// The norms a phrase scores with: the segment's norms of `field` when a
// BM25 weight is given and the segment keeps them, else id 1 for every
// document. Damaged norms throw ScrivelError.
fieldnorm::FieldNormReader phrase_fieldnorm_reader(const SegmentReader& segment, schema::Field field,
                                                   bool scoring_enabled);

// The postings with frequencies and positions of every term, in order;
// none when a term is absent from the segment. Read failures throw
// ScrivelError (IoError, DataCorruption).
std::optional<std::vector<std::pair<std::uint64_t, postings::SegmentPostings>>> phrase_postings(
    const SegmentReader& segment, const PhraseTerms& terms);

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(PhraseTerms phrase_terms, std::optional<Bm25Weight> similarity_weight, std::uint32_t slop)
      : phrase_terms_(std::move(phrase_terms)), similarity_weight_(std::move(similarity_weight)), slop_(slop) {}

  // None when a term is absent from the segment.
  std::optional<PhraseScorer> phrase_scorer(const SegmentReader& segment, Score boost) const;
  fieldnorm::FieldNormReader fieldnorm_reader(const SegmentReader& segment) const;

  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override;
  // "Phrase Scorer" with the BM25 tree of the phrase count.
  Explanation explain(const SegmentReader& segment, DocId doc) const override;

 private:
  PhraseTerms phrase_terms_;
  std::optional<Bm25Weight> similarity_weight_;
  std::uint32_t slop_;
};

}  // namespace scrivel::query
