/*
 * Turns a list of terms into one automaton per field and joins them into a single unscored weight.
 * The constructor groups the terms by field and leaves each group sorted and without repeats;
 * weight() depends on that, because the FST builder refuses keys that repeat or go backwards.
 * Fields that are not indexed and keys that clash therefore surface when the query is bound, not
 * when it is made.
 */
#include "scrivel/query/term_set_query/term_set_query.h"

#include <algorithm>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/io_error.h"
#include "scrivel/error/error.h"
#include "scrivel/fst/builder.h"
#include "scrivel/fst/error.h"
#include "scrivel/query/boolean_query/boolean_weight.h"
#include "scrivel/query/score_combiner.h"
#include "src/base/bytes.h"

namespace scrivel::query {

TermSetQuery::TermSetQuery(const std::vector<schema::Term>& terms) {
  for (const schema::Term& term : terms) terms_map_[term.field()].push_back(term);
  // unique drops only equal neighbours, so the sort must come first: b, a, b becomes a, b, b and
  // then a, b.
  for (auto& [field, list] : terms_map_) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug_text() const {
  std::string text = "TermSetQuery { terms_map: {";
  bool first_field = true;
  for (const auto& [field, list] : terms_map_) {
    if (!first_field) text += ", ";
    first_field = false;
    text += field.debug();
    text += ": [";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text += ", ";
      text += list[i].debug();
    }
    text += "]";
  }
  return text + "} }";
}

WeightPtr TermSetQuery::weight(const EnableScoring& enable_scoring) const {
  const schema::Schema& schema = enable_scoring.schema();
  std::vector<BooleanWeight<DoNothingCombiner>::Clause> clauses;
  clauses.reserve(terms_map_.size());
  for (const auto& [field, list] : terms_map_) {
    const schema::FieldEntry& entry = schema.get_field_entry(field);
    if (!entry.is_indexed()) {
      throw error::ScrivelError::schema_error("Field " + common::debug_quoted(entry.name()) + " is not indexed.");
    }
    // The value 0 stored with each key is never read: SetDfaWrapper asks only whether a node is
    // final and where a byte leads.
    fst::MapBuilder builder = fst::MapBuilder::memory();
    try {
      // The dictionary's keys: the value bytes without the type code.
      for (const schema::Term& term : list) builder.insert(term.serialized_value_payload(), 0);
    } catch (const fst::Error& e) {
      // Terms that differ only in type code survive the constructor's unique, yet insert the same
      // key, and the builder throws.
      throw error::ScrivelError::io_error(common::IoError(common::IoErrorKind::Other, e.what()));
    }
    auto automaton = std::make_shared<const SetDfaWrapper>(fst::Fst(builder.into_inner()));
    clauses.emplace_back(Occur::Should, std::make_unique<AutomatonWeight<SetDfaWrapper>>(field, std::move(automaton)));
  }
  // No terms leave no clauses, and such a weight matches nothing.
  return std::make_unique<BooleanWeight<DoNothingCombiner>>(std::move(clauses), 1, false,
                                                            [] { return DoNothingCombiner(); });
}

void TermSetQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const schema::Term& term : list) visitor(term, false);
  }
}

}  // namespace scrivel::query
