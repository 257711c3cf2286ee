// The conjunction of a boolean query's required clauses.
#pragma once

#include <cstdint>
#include <vector>

#include "scrivel/query/scorer.h"

namespace scrivel::query {

// The conjunction of owned scorers: empty list or members that share no
// document give an EmptyScorer, one member comes back unwrapped. Term
// scorers alone are intersected by value, without a virtual call per step.
ScorerPtr intersect_scorers(std::vector<ScorerPtr> scorers, std::uint32_t num_docs);

}  // namespace scrivel::query
