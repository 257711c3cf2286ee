/*
 * Turns a list of tagged sub-queries into one weight, and offers two helpers that reduce scorer
 * lists. Weighting, cloning and term visiting pass through the sub-queries in clause order, so a
 * nested boolean query is handled by the same calls. The first helper takes match-all and
 * match-nothing scorers out of a list and counts them; the second needs the match-all count to
 * tell a list emptied by that removal from one that never held a match-all.
 */
#include "scrivel/query/boolean_query/boolean_query.h"

namespace scrivel::query {

AllAndEmptyScorerCounts remove_and_count_all_and_empty_scorers(std::vector<ScorerPtr>& scorers) {
  AllAndEmptyScorerCounts counts;
  std::erase_if(scorers, [&](const ScorerPtr& s) {
    if (scorer_as<AllScorer>(s.get()) != nullptr) return ++counts.num_all_scorers, true;
    if (scorer_as<EmptyScorer>(s.get()) != nullptr) return ++counts.num_empty_scorers, true;
    return false;
  });
  return counts;
}

// Null means that nothing is left to intersect and no match-all was removed, which the caller has
// to tell apart from a scorer without matches.
ScorerPtr effective_must_scorer(std::vector<ScorerPtr> must, std::uint64_t removed_all_count, DocId max_doc,
                                std::uint32_t num_docs) {
  if (!must.empty()) return intersect_scorers(std::move(must), num_docs);
  if (removed_all_count > 0) return std::make_unique<AllScorer>(max_doc);
  return nullptr;
}

BooleanQuery BooleanQuery::create(std::vector<Clause> subqueries) {
  // all_of is true on an empty range, so the emptiness test is what gives a query without clauses
  // the minimum 0.
  const bool all_should = !subqueries.empty() && std::all_of(subqueries.begin(), subqueries.end(), [](const Clause& c) {
    return c.first == Occur::Should;
  });
  return with_minimum_required_clauses(std::move(subqueries), all_should ? 1 : 0);
}

BooleanQuery BooleanQuery::with_minimum_required_clauses(std::vector<Clause> subqueries, std::uint64_t minimum) {
  return BooleanQuery(std::move(subqueries), minimum);
}

QueryPtr BooleanQuery::box_clone() const {
  std::vector<Clause> copy;
  copy.reserve(subqueries_.size());
  for (const Clause& c : subqueries_) copy.emplace_back(c.first, c.second->box_clone());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Query>(new BooleanQuery(std::move(copy), minimum_number_should_match_));
}

std::string BooleanQuery::debug_text() const {
  std::string text = "BooleanQuery { subqueries: [";
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) text += ", ";
    text += "(";
    text += query_grammar::occur_name(subqueries_[i].first);
    text += ", " + subqueries_[i].second->debug_text() + ")";
  }
  return text + "], minimum_number_should_match: " + std::to_string(minimum_number_should_match_) + " }";
}

WeightPtr BooleanQuery::weight(const EnableScoring& enable_scoring) const {
  std::vector<BooleanWeight<SumCombiner>::Clause> weights;
  weights.reserve(subqueries_.size());
  for (const Clause& c : subqueries_) weights.emplace_back(c.first, c.second->weight(enable_scoring));
  return std::make_unique<BooleanWeight<SumCombiner>>(std::move(weights), minimum_number_should_match_,
                                                      enable_scoring.is_scoring_enabled(),
                                                      [] { return SumCombiner(); });
}

void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  for (const Clause& c : subqueries_) c.second->query_terms(visitor);
}

}  // namespace scrivel::query
