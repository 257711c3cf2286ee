/*
 * Builds phrase queries and turns them into weights. Construction goes through
 * new_with_offset_and_slop, which checks the terms and sorts them by offset; new_exact numbers its
 * terms and calls it with slop 0. The schema is not consulted until a weight is requested:
 * phrase_weight first checks that the field has positions, then gathers BM25 statistics if scoring
 * is enabled, so a refused field costs no statistics lookup.
 */
#include "scrivel/query/phrase_query/phrase_query.h"

#include <algorithm>
#include <span>

#include "scrivel/common/debug_text.h"
#include "scrivel/error/error.h"

namespace scrivel::query {

void check_phrase_terms(const PhraseTerms& terms, std::size_t minimum, const char* too_few_message) {
  if (terms.size() < minimum) throw error::ScrivelError::invalid_argument(too_few_message);
  // An empty list that passed the minimum skips the loop, so front() is not reached without a
  // term.
  for (const auto& term : terms) {
    if (term.second.field() != terms.front().second.field()) {
      throw error::ScrivelError::invalid_argument("All terms from a phrase query must belong to the same field");
    }
  }
}

void check_field_has_positions(const schema::Schema& schema, schema::Field field) {
  // Comes before get_field_entry, so an id outside the schema gets its own error. With two fields,
  // id 2 is already refused.
  if (field.field_id() >= schema.num_fields()) {
    throw error::ScrivelError::schema_error("Field " + std::to_string(field.field_id()) + " is not in the schema");
  }
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  const schema::FieldType& type = entry.field_type();
  const bool text_like = type.kind() == schema::FieldType::Kind::Str || type.is_json();
  // An empty option compares unequal to WithFreqsAndPositions, so a field without one falls
  // through to the error.
  const std::optional<schema::IndexRecordOption> option = type.get_index_record_option();
  if (text_like && entry.is_indexed() && option == schema::IndexRecordOption::WithFreqsAndPositions) return;
  std::string message = "Applied phrase query on field ";
  message += common::debug_quoted(entry.name());
  message += ", which does not have positions indexed";
  throw error::ScrivelError::schema_error(std::move(message));
}

PhraseQuery PhraseQuery::new_exact(const std::vector<schema::Term>& terms) {
  PhraseTerms with_offsets;
  for (std::size_t i = 0; i < terms.size(); ++i) with_offsets.emplace_back(i, terms[i]);
  return new_with_offset_and_slop(std::move(with_offsets), 0);
}

PhraseQuery PhraseQuery::new_with_offset_and_slop(PhraseTerms terms, std::uint32_t slop) {
  // Must come before front() below, which needs a non-empty list.
  check_phrase_terms(terms, 2, "A phrase query is required to have strictly more than one term.");
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const schema::Field field = terms.front().second.field();
  return PhraseQuery(field, std::move(terms), slop);
}

std::optional<Bm25Weight> phrase_bm25_weight(const EnableScoring& enable_scoring, const PhraseTerms& terms) {
  // Also guards the dereference of statistics_provider() below.
  if (!enable_scoring.is_scoring_enabled()) return std::nullopt;
  std::vector<schema::Term> plain;
  plain.reserve(terms.size());
  // A term repeated in the phrase is passed once per occurrence: `a a` hands over two terms.
  for (const auto& term : terms) plain.push_back(term.second);
  return Bm25Weight::for_terms(*enable_scoring.statistics_provider(), plain);
}

std::string debug_phrase_terms(const PhraseTerms& terms) {
  std::string text = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) text += ", ";
    text += "(";
    text += std::to_string(terms[i].first);
    text += ", ";
    text += terms[i].second.debug();
    text += ")";
  }
  text += "]";
  return text;
}

std::string PhraseQuery::debug_text() const {
  std::string text = "PhraseQuery { field: ";
  text += field_.debug();
  text += ", phrase_terms: ";
  text += debug_phrase_terms(phrase_terms_);
  text += ", slop: ";
  text += std::to_string(slop_);
  text += " }";
  return text;
}

std::unique_ptr<PhraseWeight> PhraseQuery::phrase_weight(const EnableScoring& enable_scoring) const {
  check_field_has_positions(enable_scoring.schema(), field_);
  return std::make_unique<PhraseWeight>(phrase_terms_, phrase_bm25_weight(enable_scoring, phrase_terms_), slop_);
}

WeightPtr PhraseQuery::weight(const EnableScoring& enable_scoring) const { return phrase_weight(enable_scoring); }

void PhraseQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& term : phrase_terms_) visitor(term.second, true);
}

}  // namespace scrivel::query
