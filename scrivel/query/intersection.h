// The conjunction of several doc sets: the cheapest member leads, the others
// are only probed with seek_danger, and a member that rules a document out
// hands back the next document worth trying.
#pragma once

#include <algorithm>
#include <array>
#include <vector>

#include "scrivel/query/scorer.h"
#include "scrivel/query/size_hint.h"

namespace scrivel::query {

// Seeks every member until all stand on one document, and returns it
// (END_OF_DOCS when they meet nowhere). members is not empty.
template <typename Get>
DocId go_to_first_doc(std::size_t num_members, Get&& member) {
  DocId candidate = 0;
  for (std::size_t i = 0; i < num_members; ++i) candidate = std::max(candidate, member(i).doc());
  for (std::size_t i = 0; i < num_members;) {
    const DocId r = member(i).seek(candidate);
    if (r > candidate) {
      candidate = member(i).doc();
      i = 0;
    } else {
      ++i;
    }
  }
  return candidate;
}

// M: the type of the two cheapest members; O: the type of the others. Both
// are owned scorers or doc sets held by value.
template <typename M, typename O>
class Intersection final : public Scorer {
 public:
  // members: at least two, all of type M (O = M). Sorted by cost, stably, and
  // aligned; the intersection may be exhausted from the start.
  static Intersection create(std::vector<M> members, std::uint32_t num_docs)
    requires std::is_same_v<M, O>
  {
    std::stable_sort(members.begin(), members.end(),
                     [](const M& a, const M& b) { return member_ref(a).cost() < member_ref(b).cost(); });
    go_to_first_doc(members.size(), [&](std::size_t i) -> docset::DocSet& { return member_ref(members[i]); });
    M left = std::move(members[0]);
    M right = std::move(members[1]);
    members.erase(members.begin(), members.begin() + 2);
    return Intersection(std::move(left), std::move(right), std::move(members), num_docs);
  }

  // Members already sorted by cost and aligned on one document.
  Intersection(M left, M right, std::vector<O> others, std::uint32_t num_docs)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)), num_docs_(num_docs) {}

  DocId advance() override {
    DocId candidate = member_ref(left_).doc() + 1;
    for (;;) {
      if (candidate >= END_OF_DOCS) {
        member_ref(left_).seek(END_OF_DOCS);
        return END_OF_DOCS;
      }
      const DocId d = member_ref(left_).seek(candidate);
      const docset::SeekDangerResult r = member_ref(right_).seek_danger(d);
      if (!r.is_found()) {
        candidate = r.bound;
        continue;
      }
      bool all = true;
      for (O& other : others_) {
        const docset::SeekDangerResult o = member_ref(other).seek_danger(d);
        if (!o.is_found()) {
          candidate = o.bound;
          all = false;
          break;
        }
      }
      if (all) return d;
    }
  }

  DocId seek(DocId target) override {
    member_ref(left_).seek(target);
    return go_to_first_doc(2 + others_.size(), [&](std::size_t i) -> docset::DocSet& { return member(i); });
  }

  docset::SeekDangerResult seek_danger(DocId target) override {
    for (std::size_t i = 0; i < 2 + others_.size(); ++i) {
      const docset::SeekDangerResult r = member(i).seek_danger(target);
      if (!r.is_found()) return r;
    }
    return docset::SeekDangerResult::found();
  }

  DocId doc() const override { return member_ref(left_).doc(); }
  std::uint64_t cost() const override { return member_ref(left_).cost(); }
  std::uint32_t size_hint() const override {
    std::vector<std::uint32_t> hints{member_ref(left_).size_hint(), member_ref(right_).size_hint()};
    for (const O& other : others_) hints.push_back(member_ref(other).size_hint());
    return size_hint::estimate_intersection(hints, num_docs_);
  }

  Score score() override {
    Score others = -0.0f;
    for (O& other : others_) others += member_ref(other).score();
    return (member_ref(left_).score() + member_ref(right_).score()) + others;
  }

  M& left() { return left_; }
  M& right() { return right_; }
  std::vector<O>& others() { return others_; }

 private:
  docset::DocSet& member(std::size_t i) {
    if (i == 0) return member_ref(left_);
    if (i == 1) return member_ref(right_);
    return member_ref(others_[i - 2]);
  }

  M left_;                // lowest cost; gives the current document
  M right_;               // second lowest cost
  std::vector<O> others_;  // increasing cost
  std::uint32_t num_docs_;  // alive documents of the segment, for size_hint
};

}  // namespace scrivel::query
