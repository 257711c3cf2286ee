// How the scores of the sub-scorers standing on one document are folded
// together. Holders take the combiner type as a template parameter.
#pragma once

#include "scrivel/query/scorer.h"

namespace scrivel::query {

class SumCombiner {
 public:
  template <typename S>
  void update(S& scorer) {
    score_ += scorer.score();
  }
  void clear() { score_ = 0.0f; }
  Score score() const { return score_; }

 private:
  Score score_ = 0.0f;  // sum of the scores folded in since the last clear
};

// Matching without scoring: sub-scores are never asked for.
class DoNothingCombiner {
 public:
  template <typename S>
  void update(S&) {}
  void clear() {}
  Score score() const { return 1.0f; }
};

}  // namespace scrivel::query
