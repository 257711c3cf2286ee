// Matching the terms of one field that lie within an edit distance (0 to 2,
// counted in code points) of a text, or that begin with such a string in
// prefix mode. Matches are not ranked: every document scores the boost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scrivel/query/automaton_weight.h"
#include "scrivel/query/fuzzy_query/levenshtein_dfa.h"
#include "scrivel/query/query.h"
#include "scrivel/schema/term.h"

namespace scrivel::query::fuzzy_query {

// A Levenshtein automaton as the term streams drive it; the sink is its one
// dead state, and a state matches when its distance is exact.
class DfaWrapper {
 public:
  using State = std::uint32_t;

  explicit DfaWrapper(LevenshteinDfa dfa) : dfa_(std::move(dfa)) {}

  State start() const { return dfa_.initial_state(); }
  bool is_match(State s) const { return dfa_.distance(s).is_exact(); }
  bool may_match(State s) const { return s != LevenshteinDfa::SINK; }
  State accept(State s, std::uint8_t byte) const { return dfa_.transition(s, byte); }

  const LevenshteinDfa& dfa() const { return dfa_; }

 private:
  LevenshteinDfa dfa_;
};

class FuzzyTermQuery final : public Query {
 public:
  // The term's field is the searched field. Nothing is checked until the
  // weight is built.
  FuzzyTermQuery(schema::Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)), distance_(distance), transposition_cost_one_(transposition_cost_one), prefix_(prefix) {}

  QueryPtr box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  std::string debug_text() const override;
  // The automaton weight over the term's Levenshtein automaton; the scoring
  // mode is not used. InvalidArgument for a distance of 3 or more ("Levenshtein
  // distance of 3 is not allowed. Choose a value less than 3"), a term that is
  // not text ("The fuzzy term query requires a string term."), a JSON term
  // whose value is not text ("The fuzzy term query requires a string path type
  // for a json term. Found U64") and a JSON term that is not UTF-8 ("Failed to
  // convert json term value bytes to utf8 string."). A JSON term is searched
  // under its own path only; its distance counts the whole key (path, type
  // code and value).
  WeightPtr weight(const EnableScoring& enable_scoring) const override;

  // The weight with its concrete type.
  std::unique_ptr<AutomatonWeight<DfaWrapper>> specialized_weight() const;

  const schema::Term& term() const { return term_; }

 private:
  schema::Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace scrivel::query::fuzzy_query
