#include "scrivel/query/intersection.h"

#include "scrivel/query/empty_query.h"

namespace scrivel::query {

ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers, std::uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const ScorerPtr& a, const ScorerPtr& b) { return a->cost() < b->cost(); });
  const DocId first =
      go_to_first_doc(scorers.size(), [&](std::size_t i) -> docset::DocSet& { return *scorers[i]; });
  if (first == END_OF_DOCS) return std::make_unique<EmptyScorer>();
  ScorerPtr left = std::move(scorers[0]);
  ScorerPtr right = std::move(scorers[1]);
  scorers.erase(scorers.begin(), scorers.begin() + 2);
  // The term-specialised instance (two leading term scorers by value) slots in
  // here once term scorers exist in this layer.
  return std::make_unique<Intersection<ScorerPtr, ScorerPtr>>(std::move(left), std::move(right), std::move(scorers),
                                                              num_docs);
}

}  // namespace scrivel::query
