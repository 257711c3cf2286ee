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

// The ranking order: less means lhs ranks first. Higher scores first, then
// lower documents. A NaN score ranks below every number (NaN entries among
// themselves by document), so the order is total and a NaN never becomes the
// threshold.
template <typename D>
std::strong_ordering compare_for_top_k(const ComparableDoc<D>& lhs, const ComparableDoc<D>& rhs) {
  const bool lhs_nan = std::isnan(lhs.sort_key);
  const bool rhs_nan = std::isnan(rhs.sort_key);
  if (lhs_nan != rhs_nan) return lhs_nan ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!lhs_nan && lhs.sort_key != rhs.sort_key) {
    return lhs.sort_key > rhs.sort_key ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return lhs.doc <=> rhs.doc;
}

template <typename D>
bool ranks_before(const ComparableDoc<D>& lhs, const ComparableDoc<D>& rhs) {
  return compare_for_top_k(lhs, rhs) < 0;
}

template <typename D>
class TopNComputer {
 public:
  // The buffer is reserved once; callers cap top_n by the documents that can
  // exist so that a huge k reserves nothing absurd.
  explicit TopNComputer(std::size_t top_n) : top_n_(top_n) { buffer_.reserve(2 * std::max<std::size_t>(top_n, 1)); }

  void push(float sort_key, D doc) {
    if (threshold_ && !(sort_key > *threshold_)) return;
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
                     ranks_before<D>);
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
    std::sort(buffer_.begin(), buffer_.end(), ranks_before<D>);
    return std::move(buffer_);
  }

 private:
  std::vector<ComparableDoc<D>> buffer_;  // capacity 2 × max(top_n, 1), never grown
  std::size_t top_n_;
  std::optional<float> threshold_;  // an entry must score strictly above it
};

}  // namespace scrivel::collector
