/*
 * Turns the stored terms into a PhraseScorer for a given segment. phrase_scorer boosts the weight,
 * picks the norms and opens the postings; scorer wraps the result for searching, and explain moves
 * it to a single document. One absent term ends the work for the segment, since no document there
 * can hold the phrase.
 */
#include "scrivel/query/phrase_query/phrase_weight.h"

#include "scrivel/error/error.h"
#include "scrivel/postings/inverted_index_postings.h"
#include "scrivel/query/empty_query.h"

namespace scrivel::query {

fieldnorm::FieldNormReader phrase_fieldnorm_reader(const SegmentReader& segment, schema::Field field,
                                                   bool scoring_enabled) {
  if (scoring_enabled && segment.schema().get_field_entry(field).has_fieldnorms()) {
    try {
      return segment.get_fieldnorms_reader(field);
    } catch (const error::ScrivelError& e) {
      // A segment written before the field kept norms has none for it.
      if (e.kind() != error::ErrorKind::SchemaError) throw;
    }
  }
  // Also reached after the catch above. The reader still spans max_doc documents, because the
  // scorer looks up a norm id even when it has no weight.
  return fieldnorm::FieldNormReader::constant(segment.max_doc(), 1);
}

std::optional<std::vector<std::pair<std::uint64_t, postings::SegmentPostings>>> phrase_postings(
    const SegmentReader& segment, const PhraseTerms& terms) {
  std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> out;
  out.reserve(terms.size());
  for (const auto& [offset, term] : terms) {
    const std::shared_ptr<const reader::InvertedIndexReader> index = segment.inverted_index(term.field());
    std::optional<postings::SegmentPostings> postings =
        postings::read_postings(*index, term, schema::IndexRecordOption::WithFreqsAndPositions);
    if (!postings) return std::nullopt;
    out.emplace_back(offset, std::move(*postings));
  }
  return out;
}

// The first term's field supplies the norms for the whole phrase, so phrase_terms_ must not be
// empty.
fieldnorm::FieldNormReader PhraseWeight::fieldnorm_reader(const SegmentReader& segment) const {
  return phrase_fieldnorm_reader(segment, phrase_terms_.front().second.field(), similarity_weight_.has_value());
}

std::optional<PhraseScorer> PhraseWeight::phrase_scorer(const SegmentReader& segment, Score boost) const {
  std::optional<Bm25Weight> boosted;
  if (similarity_weight_) boosted = similarity_weight_->boost_by(boost);
  // Norms are read before the postings, so damaged norms throw even when a term is absent.
  fieldnorm::FieldNormReader norms = fieldnorm_reader(segment);
  auto postings = phrase_postings(segment, phrase_terms_);
  if (!postings) return std::nullopt;
  return PhraseScorer(std::move(*postings), std::move(boosted), std::move(norms), slop_);
}

ScorerPtr PhraseWeight::scorer(const SegmentReader& segment, Score boost) const {
  std::optional<PhraseScorer> scorer = phrase_scorer(segment, boost);
  if (!scorer) return std::make_unique<EmptyScorer>();
  return std::make_unique<PhraseScorer>(std::move(*scorer));
}

Explanation PhraseWeight::explain(const SegmentReader& segment, DocId doc) const {
  if (doc >= segment.max_doc()) throw does_not_match(doc);
  std::optional<PhraseScorer> scorer = phrase_scorer(segment, 1.0f);
  // The seek also runs the phrase test, so the score and phrase_count used below belong to doc.
  if (!scorer || scorer->seek(doc) != doc) throw does_not_match(doc);
  // The scorer took ownership of its own reader, so the norms are fetched again.
  const std::uint8_t fieldnorm_id = fieldnorm_reader(segment).fieldnorm_id(doc);
  Explanation explanation("Phrase Scorer", scorer->score());
  if (similarity_weight_) explanation.add_detail(similarity_weight_->explain(fieldnorm_id, scorer->phrase_count()));
  return explanation;
}

}  // namespace scrivel::query
