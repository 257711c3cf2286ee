/*
 * Builds a phrase query whose last term may be incomplete and picks how it is executed.
 * Construction sorts the terms by offset and splits off the last as the prefix. The weight is then
 * a phrase prefix weight when complete terms remain, or else a bounded range over the term
 * dictionary.
 */
#include "scrivel/query/phrase_prefix_query/phrase_prefix_query.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "scrivel/common/bounds.h"
#include "scrivel/query/automaton_weight.h"
#include "scrivel/query/range_query/range_query.h"
#include "src/base/bytes.h"

namespace scrivel::query {

PhrasePrefixQuery PhrasePrefixQuery::new_with_offset(PhraseTerms terms) {
  // Must come first: front and back below need at least one term.
  check_phrase_terms(terms, 1, "A phrase prefix query is required to have at least one term.");
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Read the field before the move: with a single term, front and back are the same element.
  const schema::Field field = terms.front().second.field();
  std::pair<std::uint64_t, schema::Term> prefix = std::move(terms.back());
  terms.pop_back();
  return PhrasePrefixQuery(field, std::move(terms), std::move(prefix));
}

PhrasePrefixQuery PhrasePrefixQuery::new_exact(const std::vector<schema::Term>& terms) {
  PhraseTerms with_offsets;
  for (std::size_t i = 0; i < terms.size(); ++i) with_offsets.emplace_back(i, terms[i]);
  return new_with_offset(std::move(with_offsets));
}

std::string PhrasePrefixQuery::debug_text() const {
  std::string text = "PhrasePrefixQuery { field: ";
  text += field_.debug();
  text += ", phrase_terms: ";
  text += debug_phrase_terms(phrase_terms_);
  text += ", prefix: (";
  text += std::to_string(prefix_.first);
  text += ", ";
  text += prefix_.second.debug();
  text += "), max_expansions: ";
  text += std::to_string(max_expansions_);
  text += " }";
  return text;
}

std::unique_ptr<PhrasePrefixWeight> PhrasePrefixQuery::phrase_prefix_query_weight(
    const EnableScoring& enable_scoring) const {
  // Null tells weight() to fall back to the dictionary range. It is returned before the positions
  // check, so a lone prefix works on a field without positions.
  if (phrase_terms_.empty()) return nullptr;
  check_field_has_positions(enable_scoring.schema(), field_);
  // Only the complete terms feed the BM25 weight; the prefix adds nothing to it.
  return std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, phrase_bm25_weight(enable_scoring, phrase_terms_),
                                              max_expansions_);
}

WeightPtr PhrasePrefixQuery::weight(const EnableScoring& enable_scoring) const {
  if (std::unique_ptr<PhrasePrefixWeight> weight = phrase_prefix_query_weight(enable_scoring)) return weight;
  // The prefix alone: the first max_expansions dictionary terms in
  // [prefix, end of prefix), each document scoring the boost.
  const schema::Term& prefix = prefix_.second;
  // For the prefix "ab" the end is "ac", which is excluded: "abc" falls in the range and "ac" does
  // not. Without an end the range stays open above.
  const std::optional<std::vector<std::uint8_t>> end =
      prefix_end(ruvonex::base::bytes_of(prefix.serialized_value_payload()));
  common::Bound<schema::Term> upper = common::Bound<schema::Term>::unbounded();
  if (end) {
    upper = common::Bound<schema::Term>::excluded(schema::Term::with_bytes_and_field_and_payload(
        prefix.typ(), field_, ruvonex::base::text_of(*end)));
  }
  return std::make_unique<range_query::InvertedIndexRangeWeight>(field_, common::Bound<schema::Term>::included(prefix),
                                                                 upper, max_expansions_);
}

void PhrasePrefixQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& term : phrase_terms_) visitor(term.second, true);
}

}  // namespace scrivel::query
