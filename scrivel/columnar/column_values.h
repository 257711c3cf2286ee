// ColumnValues<T>: random access to the values of one column (row in, value
// out), batch reads, a value-range search, the extremes and an iterator.
//
// Every stored column holds u64 codes whose unsigned order is the value order
// (see MonotonicallyMappableToU64). Typed columns are MonotonicMappingColumn
// views that decode a reader's codes on the way out and encode range bounds on
// the way in. A view over a codec reader holds the reader by value, so the
// per-row decode and mapping inline into one computation; holders pay one
// virtual call per operation (or per batch). Objects are immutable and shared
// between threads through shared_ptr.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/common/datetime.h"
#include "scrivel/common/num_mapping.h"

namespace scrivel::columnar {

using u128 = unsigned __int128;

// An IPv6 address (IPv4 addresses in their mapped form), network order.
struct Ipv6Addr {
  std::array<std::uint8_t, 16> octets{};
  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

inline u128 ip_to_u128(const Ipv6Addr& ip) {
  u128 v = 0;
  for (const std::uint8_t b : ip.octets) v = v << 8 | b;
  return v;
}
inline Ipv6Addr ip_from_u128(u128 v) {
  Ipv6Addr ip;
  for (int i = 15; i >= 0; --i, v >>= 8) ip.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return ip;
}

// Inclusive bounds [start, end].
template <typename T>
struct ValueRange {
  T start;
  T end;
};

// Rows [start, end).
struct RowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

template <typename T>
class ColumnValues;

// A re-iterable source: for_each(visit) calls visit(v) for every value, in
// the same order on every call. Writers pass over their sources twice.
template <typename T>
class Iterable {
 public:
  using Visitor = std::function<void(T)>;
  explicit Iterable(std::function<void(const Visitor&)> source) : source_(std::move(source)) {}
  // Over values that the caller keeps alive.
  static Iterable from_span(std::span<const T> values) {
    return Iterable([values](const Visitor& visit) {
      for (const T& v : values) visit(v);
    });
  }
  template <typename F>
  void for_each(F&& visit) const {
    source_(Visitor(std::forward<F>(visit)));
  }

 private:
  std::function<void(const Visitor&)> source_;
};

// Forward iteration over a column's rows; the column must outlive it.
template <typename T>
class ColumnValuesIter {
 public:
  explicit ColumnValuesIter(const ColumnValues<T>* column) : column_(column), num_vals_(column->num_vals()) {}
  // The next value, or none after the last row.
  std::optional<T> next() {
    if (row_ >= num_vals_) return std::nullopt;
    return column_->get_val(row_++);
  }
  // Skips n rows (fewer when they run out).
  void skip(std::uint32_t n) { row_ = n > num_vals_ - row_ ? num_vals_ : row_ + n; }

 private:
  const ColumnValues<T>* column_;
  std::uint32_t num_vals_;
  std::uint32_t row_ = 0;
};

template <typename T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  // `row` must be below num_vals().
  virtual T get_val(std::uint32_t row) const = 0;
  // output[i] = get_val(indexes[i]); the spans have equal lengths.
  virtual void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const {
    for (std::size_t i = 0; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
  }
  virtual void get_vals_opt(std::span<const std::uint32_t> indexes, std::span<std::optional<T>> output) const {
    for (std::size_t i = 0; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
  }
  // output[i] = get_val(start + i), the row taken modulo 2^32.
  virtual void get_range(std::uint64_t start, std::span<T> output) const {
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = get_val(static_cast<std::uint32_t>(start + i));
  }
  // The rows of `rows` whose value lies in `range`, increasing. Bit-packed
  // readers replace the content of `positions`, the others append to it.
  virtual void get_row_ids_for_value_range(ValueRange<T> range, RowRange rows,
                                           std::vector<std::uint32_t>* positions) const = 0;
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual std::uint32_t num_vals() const = 0;
  ColumnValuesIter<T> iter() const { return ColumnValuesIter<T>(this); }
};

template <typename T>
using ColumnValuesPtr = std::shared_ptr<const ColumnValues<T>>;

// to_u64 / from_u64 of each value type.
template <typename T>
struct MonotonicallyMappableToU64;
template <>
struct MonotonicallyMappableToU64<std::uint64_t> {
  static std::uint64_t to_u64(std::uint64_t v) { return v; }
  static std::uint64_t from_u64(std::uint64_t u) { return u; }
};
template <>
struct MonotonicallyMappableToU64<std::uint32_t> {
  static std::uint64_t to_u64(std::uint32_t v) { return v; }
  static std::uint32_t from_u64(std::uint64_t u) { return static_cast<std::uint32_t>(u); }
};
template <>
struct MonotonicallyMappableToU64<std::int64_t> {
  static std::uint64_t to_u64(std::int64_t v) { return common::i64_to_u64(v); }
  static std::int64_t from_u64(std::uint64_t u) { return common::u64_to_i64(u); }
};
template <>
struct MonotonicallyMappableToU64<double> {
  static std::uint64_t to_u64(double v) { return common::f64_to_u64(v); }
  static double from_u64(std::uint64_t u) { return common::u64_to_f64(u); }
};
template <>
struct MonotonicallyMappableToU64<bool> {
  static std::uint64_t to_u64(bool v) { return v ? 1 : 0; }
  static bool from_u64(std::uint64_t u) { return u != 0; }
};
template <>
struct MonotonicallyMappableToU64<common::DateTime> {
  static std::uint64_t to_u64(common::DateTime v) { return common::i64_to_u64(v.into_timestamp_nanos()); }
  static common::DateTime from_u64(std::uint64_t u) {
    return common::DateTime::from_timestamp_nanos(common::u64_to_i64(u));
  }
};

// Mappings: From (wrapped) -> To (presented) and back, both order-preserving.
// The view over a stored column presents T from its u64 codes.
template <typename T>
struct StoredToValue {
  using From = std::uint64_t;
  using To = T;
  static T mapping(std::uint64_t u) { return MonotonicallyMappableToU64<T>::from_u64(u); }
  static std::uint64_t inverse(T v) { return MonotonicallyMappableToU64<T>::to_u64(v); }
};
// The merge's view of a typed column as its u64 codes.
template <typename T>
struct ValueToStored {
  using From = T;
  using To = std::uint64_t;
  static std::uint64_t mapping(T v) { return MonotonicallyMappableToU64<T>::to_u64(v); }
  static T inverse(std::uint64_t u) { return MonotonicallyMappableToU64<T>::from_u64(u); }
};
struct U128ToIp {
  using From = u128;
  using To = Ipv6Addr;
  static Ipv6Addr mapping(u128 v) { return ip_from_u128(v); }
  static u128 inverse(const Ipv6Addr& ip) { return ip_to_u128(ip); }
};

// Float to integer toward zero, saturating; NaN gives 0.
template <typename I>
I saturating_cast(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// The numerical coercions of dynamic columns.
struct MapI64ToF64 {
  using From = std::int64_t;
  using To = double;
  static double mapping(std::int64_t v) { return static_cast<double>(v); }
  static std::int64_t inverse(double v) { return saturating_cast<std::int64_t>(v); }
};
struct MapU64ToF64 {
  using From = std::uint64_t;
  using To = double;
  static double mapping(std::uint64_t v) { return static_cast<double>(v); }
  static std::uint64_t inverse(double v) { return saturating_cast<std::uint64_t>(v); }
};
struct MapI64ToU64 {
  using From = std::int64_t;
  using To = std::uint64_t;
  static std::uint64_t mapping(std::int64_t v) { return static_cast<std::uint64_t>(v); }
  static std::int64_t inverse(std::uint64_t v) { return static_cast<std::int64_t>(v); }
};
struct MapU64ToI64 {
  using From = std::uint64_t;
  using To = std::int64_t;
  static std::int64_t mapping(std::uint64_t v) { return static_cast<std::int64_t>(v); }
  static std::uint64_t inverse(std::int64_t v) { return static_cast<std::uint64_t>(v); }
};

// Lets a view wrap a shared ColumnValues object like a concrete reader.
template <typename T>
class SharedColumn {
 public:
  explicit SharedColumn(ColumnValuesPtr<T> column) : column_(std::move(column)) {}
  T get_val(std::uint32_t row) const { return column_->get_val(row); }
  void get_row_ids_for_value_range(ValueRange<T> range, RowRange rows, std::vector<std::uint32_t>* positions) const {
    column_->get_row_ids_for_value_range(range, rows, positions);
  }
  T min_value() const { return column_->min_value(); }
  T max_value() const { return column_->max_value(); }
  std::uint32_t num_vals() const { return column_->num_vals(); }

 private:
  ColumnValuesPtr<T> column_;
};

// A view of `Reader` (a concrete reader with non-virtual get_val & co.)
// through the mapping M.
template <typename Reader, typename M>
class MonotonicMappingColumn final : public ColumnValues<typename M::To> {
 public:
  using T = typename M::To;
  explicit MonotonicMappingColumn(Reader from) : from_column_(std::move(from)) {}

  T get_val(std::uint32_t row) const override { return M::mapping(from_column_.get_val(row)); }
  void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const override {
    std::size_t i = 0;
    for (; i + 4 <= indexes.size(); i += 4) {
      output[i] = M::mapping(from_column_.get_val(indexes[i]));
      output[i + 1] = M::mapping(from_column_.get_val(indexes[i + 1]));
      output[i + 2] = M::mapping(from_column_.get_val(indexes[i + 2]));
      output[i + 3] = M::mapping(from_column_.get_val(indexes[i + 3]));
    }
    for (; i < indexes.size(); ++i) output[i] = M::mapping(from_column_.get_val(indexes[i]));
  }
  void get_vals_opt(std::span<const std::uint32_t> indexes, std::span<std::optional<T>> output) const override {
    for (std::size_t i = 0; i < indexes.size(); ++i) output[i] = M::mapping(from_column_.get_val(indexes[i]));
  }
  void get_range(std::uint64_t start, std::span<T> output) const override {
    for (std::size_t i = 0; i < output.size(); ++i) {
      output[i] = M::mapping(from_column_.get_val(static_cast<std::uint32_t>(start + i)));
    }
  }
  void get_row_ids_for_value_range(ValueRange<T> range, RowRange rows,
                                   std::vector<std::uint32_t>* positions) const override {
    from_column_.get_row_ids_for_value_range({M::inverse(range.start), M::inverse(range.end)}, rows, positions);
  }
  T min_value() const override { return M::mapping(from_column_.min_value()); }
  T max_value() const override { return M::mapping(from_column_.max_value()); }
  std::uint32_t num_vals() const override { return from_column_.num_vals(); }

  const Reader& from_column() const { return from_column_; }

 private:
  Reader from_column_;
};

// A view of a shared column through M.
template <typename M>
ColumnValuesPtr<typename M::To> map_shared(ColumnValuesPtr<typename M::From> column) {
  return std::make_shared<MonotonicMappingColumn<SharedColumn<typename M::From>, M>>(
      SharedColumn<typename M::From>(std::move(column)));
}

}  // namespace scrivel::columnar
