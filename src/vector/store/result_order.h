// The fixed orders of the store's hit lists.
//
// Every store distance is smaller-is-better and every list is sorted
// ascending in the IEEE 754 total order of 32-bit floats: a NaN with the
// sign bit set, −∞, the negative numbers, −0, +0, the positive numbers, +∞,
// a NaN with the sign bit clear. So a positive NaN is the first hit cut, and
// no input can make a comparison fail.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ruvonex::vector::store {

// A signed integer that orders like the total order of the float's bits.
constexpr std::int32_t total_order_key(float value) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(value);
  // For negative floats flip every bit but the sign, so larger magnitudes
  // order lower; positive floats already order like their bits.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

constexpr bool total_order_less(float a, float b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

// Sorts hits by distance_of(hit), ascending in the total order, keeping
// hits with equal distances in their input order, and keeps the first k.
// The order of rescored candidates and of the fused dense-plus-sparse list.
template <typename T, typename DistanceOf>
void sort_by_distance_and_cut(std::vector<T>& hits, std::size_t k, DistanceOf distance_of) {
  std::stable_sort(hits.begin(), hits.end(), [&](const T& a, const T& b) {
    return total_order_less(distance_of(a), distance_of(b));
  });
  if (hits.size() > k) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end());
}

// The order of the exhaustive searches: the k nearest hits, ascending in the
// total order. With at most 4 × k hits the whole list is sorted stably, so
// equal distances keep their input (slot) order. With more, a selection
// first moves the k nearest to the front without stability (which of several
// hits tied at the k-th distance survive is not defined), and those k are
// then sorted stably.
template <typename T, typename DistanceOf>
void select_nearest(std::vector<T>& hits, std::size_t k, DistanceOf distance_of) {
  const bool more_than_4k = !hits.empty() && k <= (hits.size() - 1) / 4;
  if (more_than_4k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(),
                     [&](const T& a, const T& b) {
                       return total_order_less(distance_of(a), distance_of(b));
                     });
    hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end());
  }
  sort_by_distance_and_cut(hits, k, distance_of);
}

// The k nearest of hits offered one by one in the order select_nearest
// would see them, without holding them all: take() returns what
// select_nearest returns for the whole list, where among hits tied at the
// k-th distance the first offered survive. Offering costs one comparison
// once k hits are held.
template <typename T, typename DistanceOf>
class NearestK {
 public:
  NearestK(std::size_t k, DistanceOf distance_of) : k_(k), distance_of_(distance_of) {}

  // Room for the hits of a search that will offer at most `offers`, so that
  // holding them allocates once.
  void reserve(std::size_t offers) { held_.reserve(std::min(k_, offers)); }

  void offer(T hit) {
    const std::int32_t key = total_order_key(distance_of_(hit));
    // Once k hits are held most offers end here, so this test stays inline
    // in the caller's loop and the work of keeping a hit does not.
    if (held_.size() >= k_ && (k_ == 0 || key >= farthest_key())) return;
    keep(key, std::move(hit));
  }

  // The kept hits, nearest first; ties in the order offered.
  std::vector<T> take() {
    if (!sorted()) std::sort_heap(held_.begin(), held_.end(), before);
    std::vector<T> out;
    out.reserve(held_.size());
    for (Entry& entry : held_) out.push_back(std::move(entry.hit));
    held_.clear();
    return out;
  }

 private:
  struct Entry {
    std::int32_t key;
    std::uint64_t order;  // offer order: equal keys keep it
    T hit;
  };
  static bool before(const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  }

  // A few hits are kept as a sorted list: placing a hit shifts a few
  // entries, where a heap pays two sift passes of unpredictable branches.
  // Many are kept as a heap.
  static constexpr std::size_t SORTED_MAX = 32;
  bool sorted() const noexcept { return k_ <= SORTED_MAX; }

  std::int32_t farthest_key() const noexcept {
    return sorted() ? held_.back().key : held_.front().key;
  }

  // Holds the hit: in a free place, or in place of the farthest held.
  [[gnu::noinline]] void keep(std::int32_t key, T hit) {
    if (sorted()) {
      // The newest offer goes after every held hit of its distance.
      std::size_t place = held_.size();
      while (place > 0 && held_[place - 1].key > key) --place;
      if (held_.size() >= k_) held_.pop_back();
      held_.insert(held_.begin() + static_cast<std::ptrdiff_t>(place), Entry{key, order_++, std::move(hit)});
      return;
    }
    if (held_.size() < k_) {
      held_.push_back({key, order_++, std::move(hit)});
      std::push_heap(held_.begin(), held_.end(), before);
      return;
    }
    std::pop_heap(held_.begin(), held_.end(), before);
    held_.back() = {key, order_++, std::move(hit)};
    std::push_heap(held_.begin(), held_.end(), before);
  }

  const std::size_t k_;
  DistanceOf distance_of_;
  std::uint64_t order_ = 0;
  // Up to SORTED_MAX wanted: ascending by (key, order), the back the first
  // to go. More: a max-heap by (key, order), the front the first to go.
  std::vector<Entry> held_;
};

}  // namespace ruvonex::vector::store
