// A doc set that also scores the document it stands on.
#pragma once

#include <memory>

#include "scrivel/docset/docset.h"

namespace scrivel::query {

using docset::DocId;
using docset::END_OF_DOCS;
using Score = float;

class Scorer : public docset::DocSet {
 public:
  // The score of the current document; called only while doc() is below
  // END_OF_DOCS. It may move internal state forward (the required-optional
  // scorer moves its optional part here), hence non-const.
  virtual Score score() = 0;
};

using ScorerPtr = std::unique_ptr<Scorer>;

// The concrete type behind an owned scorer, or null when it is another type.
template <typename T>
T* scorer_as(Scorer* scorer) {
  return dynamic_cast<T*>(scorer);
}

// Combinators hold members either through owned pointers or by value (term
// scorers on the fast paths); member_ref reaches the scorer in both cases.
template <typename T>
T& member_ref(T& member) {
  return member;
}
template <typename T>
T& member_ref(std::unique_ptr<T>& member) {
  return *member;
}
template <typename T>
const T& member_ref(const T& member) {
  return member;
}
template <typename T>
const T& member_ref(const std::unique_ptr<T>& member) {
  return *member;
}

}  // namespace scrivel::query
