// The phrase-prefix query bound to one searcher: the BM25 weight of the
// complete terms and, per segment, a scorer over their postings and the
// postings of at most max_expansions dictionary terms starting with the
// prefix (the smallest ones in byte order).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "scrivel/fieldnorm/reader.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/phrase_prefix_query/phrase_prefix_scorer.h"
#include "scrivel/query/phrase_query/phrase_weight.h"
#include "scrivel/query/weight.h"
#include "scrivel/schema/term.h"

namespace scrivel::query {

class PhrasePrefixWeight final : public Weight {
 public:
  // phrase_terms: at least one.
  PhrasePrefixWeight(PhraseTerms phrase_terms, std::pair<std::uint64_t, schema::Term> prefix,
                     std::optional<Bm25Weight> similarity_weight, std::uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        similarity_weight_(std::move(similarity_weight)),
        max_expansions_(max_expansions) {}

  // None when a complete term is absent from the segment. Throws the
  // segment's ScrivelError for norms, dictionary or postings it cannot read.
  std::optional<PhrasePrefixScorer> phrase_scorer(const SegmentReader& segment, Score boost) const;
  fieldnorm::FieldNormReader fieldnorm_reader(const SegmentReader& segment) const;

  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override;
  // "Phrase Prefix Scorer" with the BM25 tree of the match count.
  Explanation explain(const SegmentReader& segment, DocId doc) const override;

 private:
  PhraseTerms phrase_terms_;
  std::pair<std::uint64_t, schema::Term> prefix_;
  std::optional<Bm25Weight> similarity_weight_;
  std::uint32_t max_expansions_;
};

}  // namespace scrivel::query
