// The N best (score, document) pairs of a stream, kept in a buffer of twice
// N that is cut back to N by a linear selection whenever it fills. The score
// at the cut becomes a threshold later entries must beat; the pruning loops
// of the weights receive it.
#pragma once

#include <algorithm>
#include <compare>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "scrivel/common/panic.h"

namespace scrivel::collector {

template <typename D>
struct ComparableDoc {
  float sort_key;  // the score
  D doc;
  bool operator==(const ComparableDoc&) const = default;
};

namespace sort_key::order {

// The natural order of scores: a higher score is greater. A NaN is below
// every number and equal to another NaN, so the order is total and a NaN
// never becomes a threshold.
struct NaturalComparator {
  std::strong_ordering compare(float lhs, float rhs) const {
    const bool lhs_nan = std::isnan(lhs);
    const bool rhs_nan = std::isnan(rhs);
    if (lhs_nan || rhs_nan) return rhs_nan <=> lhs_nan;
    if (lhs == rhs) return std::strong_ordering::equal;
    return lhs < rhs ? std::strong_ordering::less : std::strong_ordering::greater;
  }
};

}  // namespace sort_key::order

// The ranking order under the comparator: less means lhs ranks first. The
// greater score first, then the lower document.
template <typename D, typename Comparator>
std::strong_ordering compare_for_top_k(const Comparator& comparator, const ComparableDoc<D>& lhs,
                                       const ComparableDoc<D>& rhs) {
  const std::strong_ordering by_key = comparator.compare(rhs.sort_key, lhs.sort_key);
  if (by_key != 0) return by_key;
  return lhs.doc <=> rhs.doc;
}

// The same with NaturalComparator: higher scores first, NaN after every
// number.
template <typename D>
std::strong_ordering compare_for_top_k(const ComparableDoc<D>& lhs, const ComparableDoc<D>& rhs) {
  return compare_for_top_k(sort_key::order::NaturalComparator{}, lhs, rhs);
}

template <typename D>
bool ranks_before(const ComparableDoc<D>& lhs, const ComparableDoc<D>& rhs) {
  return compare_for_top_k(lhs, rhs) < 0;
}

template <typename D, typename Comparator = sort_key::order::NaturalComparator>
class TopNComputer {
 public:
  // The buffer is reserved once; callers cap top_n by the documents that can
  // exist so that a huge k reserves nothing absurd.
  explicit TopNComputer(std::size_t top_n, Comparator comparator = Comparator())
      : top_n_(top_n), comparator_(comparator) {
    buffer_.reserve(2 * std::max<std::size_t>(top_n, 1));
  }
  // The same; an empty buffer of capacity 2 × max(top_n, 1), no threshold.
  static TopNComputer new_with_comparator(std::size_t top_n, Comparator comparator) {
    return TopNComputer(top_n, comparator);
  }

  // Drops an entry that does not rank strictly above the threshold by its
  // score alone, whatever its document.
  void push(float sort_key, D doc) {
    if (threshold_ && comparator_.compare(sort_key, *threshold_) <= 0) return;
    if (buffer_.size() == buffer_.capacity()) {
      const float cut = truncate_top_n();
      if (!std::isnan(cut)) threshold_ = cut;
    }
    buffer_.push_back(ComparableDoc<D>{sort_key, doc});
  }

  // Keeps the top_n best entries and returns the score of the best one
  // dropped. Requires more than top_n entries.
  float truncate_top_n() {
    if (buffer_.size() <= top_n_) common::panic("assertion failed: top_n < buffer length");
    std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_), buffer_.end(),
                     ranks_before_fn());
    const float cut = buffer_[top_n_].sort_key;
    buffer_.resize(top_n_);
    return cut;
  }

  // Absent until the first truncation that cut at a number.
  std::optional<float> threshold() const { return threshold_; }

  // At most top_n best entries, in no particular order.
  std::vector<ComparableDoc<D>> into_vec() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    return std::move(buffer_);
  }
  // At most top_n best entries, best first.
  std::vector<ComparableDoc<D>> into_sorted_vec() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end(), ranks_before_fn());
    return std::move(buffer_);
  }

 private:
  auto ranks_before_fn() const {
    return [this](const ComparableDoc<D>& lhs, const ComparableDoc<D>& rhs) {
      return compare_for_top_k(comparator_, lhs, rhs) < 0;
    };
  }

  std::vector<ComparableDoc<D>> buffer_;  // capacity 2 × max(top_n, 1), never grown
  std::size_t top_n_;
  std::optional<float> threshold_;  // an entry must score strictly above it
  [[no_unique_address]] Comparator comparator_;
};

namespace top_collector {
using collector::ComparableDoc;
}  // namespace top_collector

namespace top_score_collector {
using collector::TopNComputer;
}  // namespace top_score_collector

}  // namespace scrivel::collector
