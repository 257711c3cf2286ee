#include "scrivel/query/boolean_query/intersect_scorers.h"

#include <algorithm>

#include "scrivel/query/empty_query.h"
#include "scrivel/query/intersection.h"
#include "scrivel/query/term_query/term_scorer.h"

namespace scrivel::query {

ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers, std::uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const ScorerPtr& a, const ScorerPtr& b) { return a->cost() < b->cost(); });
  const DocId first = go_to_first_doc(scorers.size(), [&](std::size_t i) -> docset::DocSet& { return *scorers[i]; });
  if (first == END_OF_DOCS) return std::make_unique<EmptyScorer>();
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                     [](const ScorerPtr& s) { return scorer_as<TermScorer>(s.get()) != nullptr; });
  if (all_terms) {
    // Term scorers by value: the leapfrog between them makes no virtual
    // call. They were sorted and aligned through their pointers, and each is
    // moved once more into place (a term scorer carries its decoded block).
    const auto term = [&](std::size_t i) -> TermScorer&& {
      return std::move(*scorer_as<TermScorer>(scorers[i].get()));
    };
    std::vector<TermScorer> others;
    others.reserve(scorers.size() - 2);
    for (std::size_t i = 2; i < scorers.size(); ++i) others.push_back(term(i));
    return std::make_unique<Intersection<TermScorer, TermScorer>>(term(0), term(1), std::move(others), num_docs);
  }
  ScorerPtr left = std::move(scorers[0]);
  ScorerPtr right = std::move(scorers[1]);
  scorers.erase(scorers.begin(), scorers.begin() + 2);
  return std::make_unique<Intersection<ScorerPtr, ScorerPtr>>(std::move(left), std::move(right), std::move(scorers),
                                                              num_docs);
}

}  // namespace scrivel::query
