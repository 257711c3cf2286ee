// BoundsRange: the lower and upper bounds (included, excluded or open) that
// range queries carry from terms to column values and dictionary ordinals.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace scrivel::common {

enum class BoundKind { Included, Excluded, Unbounded };

template <typename T>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  T value{};  // meaningful unless Unbounded

  static Bound included(T v) { return Bound{BoundKind::Included, std::move(v)}; }
  static Bound excluded(T v) { return Bound{BoundKind::Excluded, std::move(v)}; }
  static Bound unbounded() { return Bound{}; }
  bool is_unbounded() const { return kind == BoundKind::Unbounded; }
  friend bool operator==(const Bound&, const Bound&) = default;
};

// The answer of a bound transformation: a complete replacement bound, or a new
// value that keeps the old bound's kind.
template <typename T>
struct TransformBound {
  std::optional<Bound<T>> new_bound;  // set: NewBound
  std::optional<T> existing;          // set: Existing

  static TransformBound NewBound(Bound<T> b) { return TransformBound{std::move(b), std::nullopt}; }
  static TransformBound Existing(T v) { return TransformBound{std::nullopt, std::move(v)}; }
};

// Applies f to the bound's value, keeping its kind. An f that throws passes
// the failure on.
template <typename T, typename F>
auto map_bound(const Bound<T>& bound, F&& f) -> Bound<std::invoke_result_t<F, const T&>> {
  using U = std::invoke_result_t<F, const T&>;
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  return Bound<U>{bound.kind, f(bound.value)};
}

// Unbounded stays unbounded; otherwise f's answer replaces the bound or its value.
template <typename T, typename F>
auto transform_bound_inner(const Bound<T>& bound, F&& f) {
  using U = std::remove_cvref_t<decltype(*f(bound.value).existing)>;
  if (bound.is_unbounded()) return Bound<U>::unbounded();
  TransformBound<U> answer = f(bound.value);
  if (answer.new_bound) return std::move(*answer.new_bound);
  return Bound<U>{bound.kind, std::move(*answer.existing)};
}

template <typename T>
const T* inner_bound(const Bound<T>& bound) {
  return bound.is_unbounded() ? nullptr : &bound.value;
}

template <typename T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;

  static BoundsRange new_range(Bound<T> lower, Bound<T> upper) { return BoundsRange{std::move(lower), std::move(upper)}; }
  bool is_unbounded() const { return lower_bound.is_unbounded() && upper_bound.is_unbounded(); }

  // f is applied to the lower bound first; the first failure (exception) stops it.
  template <typename F>
  auto map_bound(F&& f) const {
    auto lower = common::map_bound(lower_bound, f);
    auto upper = common::map_bound(upper_bound, f);
    using U = decltype(lower.value);
    return BoundsRange<U>{std::move(lower), std::move(upper)};
  }

  template <typename FL, typename FU>
  auto transform_inner(FL&& on_lower, FU&& on_upper) const {
    auto lower = transform_bound_inner(lower_bound, on_lower);
    auto upper = transform_bound_inner(upper_bound, on_upper);
    using U = decltype(lower.value);
    return BoundsRange<U>{std::move(lower), std::move(upper)};
  }

  // The lower bound's value when bounded, else the upper's, else nothing.
  const T* get_inner() const {
    if (const T* v = inner_bound(lower_bound)) return v;
    return inner_bound(upper_bound);
  }

  friend bool operator==(const BoundsRange&, const BoundsRange&) = default;
};

}  // namespace scrivel::common
