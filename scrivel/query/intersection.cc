/*
 * Turns a list of scorers into one that yields their common documents. Two or more members become
 * an Intersection led by the cheapest, and when they meet nowhere an empty scorer is returned
 * instead.
 */
#include "scrivel/query/intersection.h"

#include "scrivel/query/empty_query.h"
#include "scrivel/query/term_query/term_scorer.h"

namespace scrivel::query {

ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers, std::uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                     [](const ScorerPtr& s) { return scorer_as<TermScorer>(s.get()) != nullptr; });
  if (all_terms) {
    // Term scorers by value: the leapfrog between them makes no virtual call.
    std::vector<TermScorer> terms;
    terms.reserve(scorers.size());
    for (ScorerPtr& s : scorers) terms.push_back(std::move(*scorer_as<TermScorer>(s.get())));
    auto intersection = Intersection<TermScorer, TermScorer>::create(std::move(terms), num_docs);
    if (intersection.doc() == END_OF_DOCS) return std::make_unique<EmptyScorer>();
    return std::make_unique<Intersection<TermScorer, TermScorer>>(std::move(intersection));
  }
  // The constructor used below neither sorts nor aligns, unlike create in the branch above, so
  // both steps must happen here first. Sorting comes before alignment, and ties keep the caller's
  // order.
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const ScorerPtr& a, const ScorerPtr& b) { return a->cost() < b->cost(); });
  const DocId first =
      go_to_first_doc(scorers.size(), [&](std::size_t i) -> docset::DocSet& { return *scorers[i]; });
  if (first == END_OF_DOCS) return std::make_unique<EmptyScorer>();
  ScorerPtr left = std::move(scorers[0]);
  ScorerPtr right = std::move(scorers[1]);
  // The first two pointers are null after the moves. Erasing them leaves the other members, still
  // in cost order.
  scorers.erase(scorers.begin(), scorers.begin() + 2);
  return std::make_unique<Intersection<ScorerPtr, ScorerPtr>>(std::move(left), std::move(right), std::move(scorers),
                                                              num_docs);
}

}  // namespace scrivel::query
