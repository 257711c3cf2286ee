// Matching the documents in which one field holds a term that a regular
// expression matches as a whole (from its first byte to its last). Every
// match scores the boost.
#pragma once

#include <memory>
#include <string>

#include "scrivel/fst/regex/regex.h"
#include "scrivel/query/automaton_weight.h"
#include "scrivel/query/query.h"
#include "scrivel/schema/field.h"

namespace scrivel::query {

class RegexQuery final : public Query {
 public:
  // Built from an already compiled expression, shared with copies and weights.
  RegexQuery(std::shared_ptr<const fst::regex::Regex> regex, schema::Field field)
      : regex_(std::move(regex)), field_(field) {}

  QueryPtr box_clone() const override { return std::make_unique<RegexQuery>(regex_, field_); }
  std::string debug_text() const override {
    return "RegexQuery { regex: " + regex_->debug() + ", field: " + field_.debug() + " }";
  }
  // Never fails; the scoring mode is not used.
  WeightPtr weight(const EnableScoring&) const override {
    return std::make_unique<AutomatonWeight<fst::regex::Regex>>(field_, regex_);
  }

  const std::shared_ptr<const fst::regex::Regex>& regex() const { return regex_; }
  schema::Field field() const { return field_; }

 private:
  std::shared_ptr<const fst::regex::Regex> regex_;
  schema::Field field_;
};

}  // namespace scrivel::query
