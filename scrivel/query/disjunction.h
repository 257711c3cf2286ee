// OR with a minimum number of matching members: the members sit in a
// min-heap on their current document and are counted per document.
#pragma once

#include <vector>

#include "scrivel/query/score_combiner.h"

namespace scrivel::query {

template <typename C>
class Disjunction final : public Scorer {
 public:
  // Stands on the first document at least `minimum` members contain; empty
  // when minimum exceeds the number of members.
  Disjunction(std::vector<ScorerPtr> members, C combiner, std::size_t minimum)
      : minimum_matches_required_(minimum), score_combiner_(std::move(combiner)) {
    const std::size_t num_members = members.size();
    chains_.reserve(num_members);
    for (ScorerPtr& m : members) {
      const DocId d = m->doc();
      chains_.push_back(ScorerWrapper{std::move(m), d});
    }
    for (std::size_t i = chains_.size() / 2; i-- > 0;) sift_down(i);
    if (minimum <= num_members) advance();
  }

  DocId advance() override {
    std::size_t k = 0;
    for (;;) {
      if (chains_.empty()) break;
      ScorerWrapper top = pop();
      if (top.current_doc == END_OF_DOCS) continue;
      if (top.current_doc != current_doc_) {
        if (k >= minimum_matches_required_) {
          push(std::move(top));
          current_score_ = score_combiner_.score();
          return current_doc_;
        }
        current_doc_ = top.current_doc;
        score_combiner_.clear();
        k = 0;
      }
      score_combiner_.update(*top.scorer);
      top.current_doc = top.scorer->advance();
      push(std::move(top));
      ++k;
    }
    if (k < minimum_matches_required_) current_doc_ = END_OF_DOCS;
    current_score_ = score_combiner_.score();
    return current_doc_;
  }

  DocId doc() const override { return current_doc_; }
  std::uint32_t size_hint() const override {
    std::uint32_t best = 0;
    for (const ScorerWrapper& w : chains_) best = std::max(best, w.scorer->size_hint());
    return best;
  }
  std::uint64_t cost() const override {
    std::uint64_t best = 0;
    for (const ScorerWrapper& w : chains_) best = std::max(best, w.scorer->cost());
    return best;
  }
  Score score() override { return current_score_; }

 private:
  struct ScorerWrapper {
    ScorerPtr scorer;
    DocId current_doc;  // the scorer's document as last seen
  };

  void sift_up(std::size_t i) {
    ScorerWrapper item = std::move(chains_[i]);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(item.current_doc < chains_[parent].current_doc)) break;
      chains_[i] = std::move(chains_[parent]);
      i = parent;
    }
    chains_[i] = std::move(item);
  }

  void sift_down(std::size_t i) {
    ScorerWrapper item = std::move(chains_[i]);
    const std::size_t n = chains_.size();
    for (;;) {
      const std::size_t left = 2 * i + 1;
      if (left >= n) break;
      std::size_t child = left;
      if (left + 1 < n && chains_[left].current_doc >= chains_[left + 1].current_doc) child = left + 1;
      if (item.current_doc <= chains_[child].current_doc) break;
      chains_[i] = std::move(chains_[child]);
      i = child;
    }
    chains_[i] = std::move(item);
  }

  void push(ScorerWrapper item) {
    chains_.push_back(std::move(item));
    sift_up(chains_.size() - 1);
  }

  // The hole left at the root sinks to the bottom along the smaller child,
  // and the former last element rises from there.
  ScorerWrapper pop() {
    ScorerWrapper last = std::move(chains_.back());
    chains_.pop_back();
    if (chains_.empty()) return last;
    ScorerWrapper top = std::move(chains_[0]);
    const std::size_t n = chains_.size();
    std::size_t hole = 0;
    for (;;) {
      const std::size_t left = 2 * hole + 1;
      if (left >= n) break;
      std::size_t child = left;
      if (left + 1 < n && chains_[left].current_doc >= chains_[left + 1].current_doc) child = left + 1;
      chains_[hole] = std::move(chains_[child]);
      hole = child;
    }
    chains_[hole] = std::move(last);
    sift_up(hole);
    return top;
  }

  std::vector<ScorerWrapper> chains_;  // min-heap on current_doc
  std::size_t minimum_matches_required_;
  C score_combiner_;  // accumulates the current candidate's score
  DocId current_doc_ = END_OF_DOCS;
  Score current_score_ = 0.0f;
};

}  // namespace scrivel::query
