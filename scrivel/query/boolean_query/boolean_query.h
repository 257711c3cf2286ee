// Sub-queries tagged Should, Must or MustNot: a document matches every Must
// clause, at least minimum_number_should_match Should clauses and no MustNot
// clause; its score is the sum of the matching clauses' scores.
#pragma once

#include <utility>
#include <vector>

#include "scrivel/query/boolean_query/boolean_weight.h"
#include "scrivel/query/query.h"

namespace scrivel::query {

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, QueryPtr>;

  // Minimum 1 when there are clauses and all are Should, else 0.
  static BooleanQuery create(std::vector<Clause> subqueries);
  static BooleanQuery with_minimum_required_clauses(std::vector<Clause> subqueries, std::uint64_t minimum);

  QueryPtr box_clone() const override;
  std::string debug_text() const override;
  WeightPtr weight(const EnableScoring& enable_scoring) const override;
  // Every sub-query in clause order, MustNot clauses included.
  void query_terms(const TermVisitor& visitor) const override;

  const std::vector<Clause>& clauses() const { return subqueries_; }
  std::uint64_t minimum_number_should_match() const { return minimum_number_should_match_; }

 private:
  BooleanQuery(std::vector<Clause> subqueries, std::uint64_t minimum)
      : subqueries_(std::move(subqueries)), minimum_number_should_match_(minimum) {}

  std::vector<Clause> subqueries_;  // clause order
  std::uint64_t minimum_number_should_match_;
};

}  // namespace scrivel::query
