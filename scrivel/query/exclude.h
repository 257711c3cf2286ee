// The documents of a required set that an exclusion set does not contain.
#pragma once

#include <vector>

#include "scrivel/query/scorer.h"

namespace scrivel::query {

// One excluded doc set: an owned scorer or a term scorer held by value.
// Probed with non-decreasing documents.
template <typename S>
class SingleExclusion {
 public:
  explicit SingleExclusion(S set) : set_(std::move(set)) {}
  bool contains(DocId doc) { return member_ref(set_).seek_danger(doc).is_found(); }

 private:
  S set_;
};

// Several excluded scorers, probed in order up to the first that contains
// the document.
class ExclusionList {
 public:
  explicit ExclusionList(std::vector<ScorerPtr> sets) : sets_(std::move(sets)) {}
  bool contains(DocId doc) {
    for (ScorerPtr& set : sets_) {
      if (set->seek_danger(doc).is_found()) return true;
    }
    return false;
  }

 private:
  std::vector<ScorerPtr> sets_;
};

template <typename E>
class Exclude final : public Scorer {
 public:
  Exclude(ScorerPtr underlying, E exclusion_set)
      : underlying_docset_(std::move(underlying)), exclusion_set_(std::move(exclusion_set)) {
    skip_excluded(underlying_docset_->doc());
  }

  DocId advance() override { return skip_excluded(underlying_docset_->advance()); }
  DocId seek(DocId target) override { return skip_excluded(underlying_docset_->seek(target)); }
  DocId doc() const override { return underlying_docset_->doc(); }
  std::uint32_t size_hint() const override { return underlying_docset_->size_hint(); }
  Score score() override { return underlying_docset_->score(); }

 private:
  DocId skip_excluded(DocId d) {
    while (d != END_OF_DOCS && exclusion_set_.contains(d)) d = underlying_docset_->advance();
    return d;
  }

  ScorerPtr underlying_docset_;  // stands on a document not excluded, or END_OF_DOCS
  E exclusion_set_;
};

}  // namespace scrivel::query
