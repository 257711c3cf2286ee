/*
 * Builds the scorer of one segment from three reads: the field norms, the postings of the complete
 * terms, and the postings of a bounded run of dictionary terms sharing the prefix. Both scorer and
 * explain go through phrase_scorer, so a document is explained by the same matching that finds it.
 * The weight itself stays unchanged, and each call opens its own postings.
 */
#include "scrivel/query/phrase_prefix_query/phrase_prefix_weight.h"

#include <optional>
#include <span>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/error/error.h"
#include "scrivel/postings/inverted_index_postings.h"
#include "scrivel/query/automaton_weight.h"
#include "scrivel/query/empty_query.h"
#include "src/base/bytes.h"

namespace scrivel::query {
namespace {

// The postings with positions of the prefix's first `limit` expansions: the
// dictionary terms, in byte order, whose key starts with the prefix's value.
std::vector<postings::SegmentPostings> expansions(const SegmentReader& segment, const schema::Term& prefix,
                                                  std::uint32_t limit) {
  const std::shared_ptr<const reader::InvertedIndexReader> index = segment.inverted_index(prefix.field());
  std::vector<postings::SegmentPostings> out;
  out.reserve(limit);
  const std::span<const std::uint8_t> start = ruvonex::base::bytes_of(prefix.serialized_value_payload());
  try {
    auto builder = index->terms().range();
    builder.ge(start);
    const std::optional<std::vector<std::uint8_t>> end = prefix_end(start);
    // Without an upper bound the range stays open and runs to the end of the dictionary.
    if (end) builder.lt(*end);
    auto stream = builder.into_stream();
    // The limit is tested first, so no term beyond it is pulled from the stream, and a limit of 0
    // reads none.
    while (out.size() < limit && stream.advance()) {
      out.push_back(postings::read_postings_from_terminfo(*index, stream.value(),
                                                          schema::IndexRecordOption::WithFreqsAndPositions));
    }
  } catch (const common::IoError& e) {
    throw error::ScrivelError::io_error(e);
  }
  return out;
}

}  // namespace

fieldnorm::FieldNormReader PhrasePrefixWeight::fieldnorm_reader(const SegmentReader& segment) const {
  return phrase_fieldnorm_reader(segment, phrase_terms_.front().second.field(), similarity_weight_.has_value());
}

std::optional<PhrasePrefixScorer> PhrasePrefixWeight::phrase_scorer(const SegmentReader& segment, Score boost) const {
  std::optional<Bm25Weight> boosted;
  if (similarity_weight_) boosted = similarity_weight_->boost_by(boost);
  fieldnorm::FieldNormReader norms = fieldnorm_reader(segment);
  auto postings = phrase_postings(segment, phrase_terms_);
  // One absent complete term rules out the phrase in the whole segment, so this returns before the
  // dictionary is walked for expansions.
  if (!postings) return std::nullopt;
  return PhrasePrefixScorer(std::move(*postings), std::move(boosted), std::move(norms),
                            expansions(segment, prefix_.second, max_expansions_), prefix_.first);
}

ScorerPtr PhrasePrefixWeight::scorer(const SegmentReader& segment, Score boost) const {
  std::optional<PhrasePrefixScorer> scorer = phrase_scorer(segment, boost);
  if (!scorer) return std::make_unique<EmptyScorer>();
  return std::make_unique<PhrasePrefixScorer>(std::move(*scorer));
}

Explanation PhrasePrefixWeight::explain(const SegmentReader& segment, DocId doc) const {
  // Checked first, because a document number outside the segment has neither postings to seek nor
  // a norm to read.
  if (doc >= segment.max_doc()) throw does_not_match(doc);
  std::optional<PhrasePrefixScorer> scorer = phrase_scorer(segment, 1.0f);
  if (!scorer || scorer->seek(doc) != doc) throw does_not_match(doc);
  const std::uint8_t fieldnorm_id = fieldnorm_reader(segment).fieldnorm_id(doc);
  Explanation explanation("Phrase Prefix Scorer", scorer->score());
  // phrase_count belongs to the document the scorer stands on, so it is read only after the seek
  // above has landed on doc.
  if (similarity_weight_) explanation.add_detail(similarity_weight_->explain(fieldnorm_id, scorer->phrase_count()));
  return explanation;
}

}  // namespace scrivel::query
