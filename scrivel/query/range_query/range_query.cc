/*
 * Turns a pair of term bounds into a weight and answers the range from the term dictionary when
 * the field has no usable column. RangeQuery::weight makes that choice from the schema alone,
 * before a segment is seen. The dictionary weight keeps its bounds as plain key bytes; for each
 * segment it streams the keys between them, gathers their documents in a bit set and wraps that
 * set in a scorer with a constant score. Explaining a document runs the same scorer and seeks to
 * it.
 */
#include "scrivel/query/range_query/range_query.h"

#include <utility>

#include "scrivel/common/io_error.h"
#include "scrivel/docset/bitset_docset.h"
#include "scrivel/error/error.h"
#include "scrivel/query/automaton_weight.h"
#include "scrivel/query/const_scorer.h"
#include "scrivel/query/range_query/range_query_fastfield.h"

namespace scrivel::query::range_query {

namespace {

using common::BoundKind;
using error::ScrivelError;

std::string debug_bound(const common::Bound<schema::Term>& bound) {
  switch (bound.kind) {
    case BoundKind::Included: return "Included(" + bound.value.debug() + ")";
    case BoundKind::Excluded: return "Excluded(" + bound.value.debug() + ")";
    case BoundKind::Unbounded: break;
  }
  return "Unbounded";
}

// Keeps the kind of the bound and copies the value bytes, so the weight does not depend on the
// lifetime of the caller's terms.
KeyBound key_bound(const common::Bound<schema::Term>& bound) {
  return common::map_bound(bound, [](const schema::Term& term) {
    const std::string_view key = term.serialized_value_payload();
    return std::vector<std::uint8_t>(key.begin(), key.end());
  });
}

}  // namespace

std::string RangeQuery::debug_text() const {
  return "RangeQuery { bounds: BoundsRange { lower_bound: " + debug_bound(bounds_.lower_bound) +
         ", upper_bound: " + debug_bound(bounds_.upper_bound) + " } }";
}

WeightPtr RangeQuery::weight(const EnableScoring& enable_scoring) const {
  // Gives the term of a bound that is set, or null when both sides are open; without a term there
  // is no field to search.
  const schema::Term* term = bounds_.get_inner();
  if (term == nullptr) throw ScrivelError::invalid_argument("At least one bound must be set");
  const schema::FieldType& field_type = enable_scoring.schema().get_field_entry(term->field()).field_type();
  // Facet terms take the dictionary path even on a fast field, because the column weight refuses
  // facets.
  if (field_type.is_fast() && term->typ() != schema::Type::Facet) {
    return std::make_unique<FastFieldRangeWeight>(bounds_);
  }
  if (field_type.is_json()) {
    throw ScrivelError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently");
  }
  return std::make_unique<InvertedIndexRangeWeight>(term->field(), bounds_.lower_bound, bounds_.upper_bound,
                                                    std::nullopt);
}

InvertedIndexRangeWeight::InvertedIndexRangeWeight(schema::Field field, const common::Bound<schema::Term>& lower,
                                                   const common::Bound<schema::Term>& upper,
                                                   std::optional<std::uint64_t> limit)
    : field_(field), lower_bound_(key_bound(lower)), upper_bound_(key_bound(upper)), limit_(limit) {}

// Documents are collected term by term, so they arrive out of order and can repeat when one holds
// several terms in range; the bit set sorts and merges them.
common::BitSet InvertedIndexRangeWeight::doc_bitset(const reader::InvertedIndexReader& index, DocId max_doc) const {
  common::BitSet docs = common::BitSet::with_max_value(max_doc);
  // A limit of zero is answered before the dictionary is opened.
  if (limit_ == std::uint64_t{0}) return docs;
  try {
    termdict::TermStreamerBuilder<fst::AlwaysMatch> builder = index.terms().range();
    // An open side adds no call to the builder, which leaves the stream unlimited in that
    // direction.
    if (lower_bound_.kind == BoundKind::Included) builder.ge(lower_bound_.value);
    if (lower_bound_.kind == BoundKind::Excluded) builder.gt(lower_bound_.value);
    if (upper_bound_.kind == BoundKind::Included) builder.le(upper_bound_.value);
    if (upper_bound_.kind == BoundKind::Excluded) builder.lt(upper_bound_.value);
    termdict::TermStreamer<fst::AlwaysMatch> stream = builder.into_stream();
    std::uint64_t processed = 0;
    // The limit is tested before the stream moves, so with a limit of 2 and five keys in range the
    // third key is never fetched. It counts terms, not documents.
    while ((!limit_ || processed < *limit_) && stream.advance()) {
      postings::BlockSegmentPostings block_postings =
          postings::read_block_postings_from_terminfo(index, stream.value(), schema::IndexRecordOption::Basic);
      ++processed;
      insert_postings(block_postings, docs, max_doc);
    }
  } catch (const common::IoError& e) {
    throw ScrivelError::io_error(e);
  }
  return docs;
}

ScorerPtr InvertedIndexRangeWeight::scorer(const SegmentReader& segment, Score boost) const {
  const std::shared_ptr<const reader::InvertedIndexReader> index = segment.inverted_index(field_);
  return std::make_unique<ConstScorer<docset::BitSetDocSet>>(
      docset::BitSetDocSet(doc_bitset(*index, segment.max_doc())), boost);
}

// Builds a whole scorer, and so walks the full key range, to explain one document. END_OF_DOCS is
// ruled out first, since an exhausted scorer also returns it and would look like a match.
Explanation InvertedIndexRangeWeight::explain(const SegmentReader& segment, DocId doc) const {
  ScorerPtr scorer = this->scorer(segment, 1.0f);
  if (doc != END_OF_DOCS && scorer->seek(doc) == doc) return Explanation("RangeQuery", 1.0f);
  throw does_not_match(doc);
}

}  // namespace scrivel::query::range_query
