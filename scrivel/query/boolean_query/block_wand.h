// Block-max WAND over the term scorers of one segment's OR: delivers, in
// increasing order, the documents whose summed score is strictly above a
// threshold the caller raises as it goes, and skips every document and
// every postings block whose bounds cannot beat it.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "scrivel/query/block_max_scorer.h"
#include "scrivel/query/weight.h"

namespace scrivel::query::block_wand_detail {

// Sorting and swapping move only this pointer and bound, never the scorer itself.
template <typename S>
struct TermScorerWithMaxScore {
  S* scorer;        // one scorer of the caller's list, which stays in place
  Score max_score;  // taken once when the entry is made
  DocId doc() const { return member_ref(*scorer).doc(); }
};

// Entries on the same document keep their relative order on both paths: stable_sort guarantees it,
// and the insertion loop swaps only on strictly smaller.
template <typename S>
void sort_by_doc(std::vector<TermScorerWithMaxScore<S>>& entries) {
  const auto by_doc = [](const TermScorerWithMaxScore<S>& a, const TermScorerWithMaxScore<S>& b) {
    return a.doc() < b.doc();
  };
  if (entries.size() > 20) {
    std::stable_sort(entries.begin(), entries.end(), by_doc);
    return;
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    for (std::size_t j = i; j > 0 && by_doc(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  }
}

// The entries in [0, pivot_len) are all those standing at or before pivot_doc, so no other scorer
// can contribute to that document.
struct Pivot {
  std::size_t before_pivot_len;
  std::size_t pivot_len;
  DocId pivot_doc;
};

// Needs entries sorted by document. A document before the pivot can occur only in earlier entries,
// whose maxima sum to at most the threshold, so it is skipped unread. With maxima 1, 2, 4 on
// documents 3, 7, 9 and threshold 2.5, the running sum goes 1, 3, so the pivot is 7 with
// before_pivot_len 1.
template <typename S>
std::optional<Pivot> find_pivot_doc(const std::vector<TermScorerWithMaxScore<S>>& entries, Score threshold) {
  Score sum = 0.0f;
  std::size_t i = 0;
  for (; i < entries.size(); ++i) {
    sum += entries[i].max_score;
    if (sum > threshold) break;
  }
  if (i == entries.size()) return std::nullopt;
  const DocId pivot_doc = entries[i].doc();
  // Exhausted scorers sort last, so the live ones are all before i and cannot beat the threshold
  // on their own.
  if (pivot_doc == END_OF_DOCS) return std::nullopt;
  std::size_t pivot_len = i + 1;
  while (pivot_len < entries.size() && entries[pivot_len].doc() == pivot_doc) ++pivot_len;
  return Pivot{i, pivot_len, pivot_doc};
}

// Moves the entry at ord, which went forward, to its sorted place.
template <typename S>
void restore_ordering(std::vector<TermScorerWithMaxScore<S>>& entries, std::size_t ord) {
  const DocId d = entries[ord].doc();
  for (std::size_t i = ord + 1; i < entries.size(); ++i) {
    if (entries[i].doc() >= d) break;
    std::swap(entries[i], entries[i - 1]);
  }
}

// The summed block bound holds up to the earliest block end, and a scorer outside the first
// pivot_len adds nothing before its own document, so the target is the nearer of the two limits.
// Block ends 120 and 90 with the next entry on 100 give 91; with the next entry on 80 they give
// 80.
template <typename S>
void block_max_was_too_low_advance_one_scorer(std::vector<TermScorerWithMaxScore<S>>& entries,
                                              std::size_t pivot_len) {
  std::size_t candidate = pivot_len - 1;
  Score best = entries[candidate].max_score;
  DocId target = member_ref(*entries[candidate].scorer).last_doc_in_block();
  for (std::size_t ord = pivot_len - 1; ord-- > 0;) {
    target = std::min(target, member_ref(*entries[ord].scorer).last_doc_in_block());
    if (entries[ord].max_score > best) {
      best = entries[ord].max_score;
      candidate = ord;
    }
  }
  // One past END_OF_DOCS would no longer be the sentinel.
  if (target != END_OF_DOCS) ++target;
  for (std::size_t i = pivot_len; i < entries.size(); ++i) target = std::min(target, entries[i].doc());
  member_ref(*entries[candidate].scorer).seek(target);
  restore_ordering(entries, candidate);
}

// The last entry lands in slot i, so the order is broken and the caller must restore it.
template <typename S>
void remove_entry(std::vector<TermScorerWithMaxScore<S>>& entries, std::size_t i) {
  entries[i] = entries.back();
  entries.pop_back();
}

// Works back from the pivot, so when a scorer overshoots, the entries before it have not moved and
// one repair is enough. False means the pivot is stale and must be searched again.
template <typename S>
bool align_scorers(std::vector<TermScorerWithMaxScore<S>>& entries, DocId pivot_doc, std::size_t before_pivot_len) {
  for (std::size_t i = before_pivot_len; i-- > 0;) {
    const DocId d = member_ref(*entries[i].scorer).seek(pivot_doc);
    if (d != pivot_doc) {
      if (d == END_OF_DOCS) remove_entry(entries, i);
      if (i < entries.size()) restore_ordering(entries, i);
      return false;
    }
  }
  return true;
}

template <typename S>
void advance_all_scorers_on_pivot(std::vector<TermScorerWithMaxScore<S>>& entries, std::size_t pivot_len) {
  for (std::size_t i = 0; i < pivot_len; ++i) member_ref(*entries[i].scorer).advance();
  // i stays put after a removal, since the entry moved into the slot is still unchecked.
  for (std::size_t i = 0; i < entries.size();) {
    if (entries[i].doc() == END_OF_DOCS) {
      remove_entry(entries, i);
    } else {
      ++i;
    }
  }
  sort_by_doc(entries);
}

}  // namespace scrivel::query::block_wand_detail

namespace scrivel::query {

// S: a block-max scorer held by value or through an owned pointer, each
// standing on its first document. The scorers are consumed.
template <typename S>
void block_wand(std::vector<S> scorers, Score threshold, const PruningCallback& callback) {
  using namespace block_wand_detail;
  if (scorers.empty()) return;
  std::vector<TermScorerWithMaxScore<S>> entries;
  entries.reserve(scorers.size());
  // The entries point into scorers, so that vector must not be resized from here on.
  for (S& s : scorers) entries.push_back({&s, member_ref(s).max_score()});
  sort_by_doc(entries);
  for (;;) {
    const std::optional<Pivot> pivot = find_pivot_doc(entries, threshold);
    if (!pivot) return;
    Score block_max = 0.0f;
    for (std::size_t i = 0; i < pivot->pivot_len; ++i) {
      auto& s = member_ref(*entries[i].scorer);
      s.seek_block(pivot->pivot_doc);
      block_max += s.block_max_score();
    }
    if (block_max <= threshold) {
      block_max_was_too_low_advance_one_scorer(entries, pivot->pivot_len);
      continue;
    }
    if (!align_scorers(entries, pivot->pivot_doc, pivot->before_pivot_len)) continue;
    Score sum = 0.0f;
    for (std::size_t i = 0; i < pivot->pivot_len; ++i) sum += member_ref(*entries[i].scorer).score();
    if (sum > threshold) threshold = callback(pivot->pivot_doc, sum);
    advance_all_scorers_on_pivot(entries, pivot->pivot_len);
    if (entries.empty()) return;
  }
}

}  // namespace scrivel::query
