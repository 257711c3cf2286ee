// How any document value is looked at: a ReferenceValue is a leaf, an array
// (an iterator over its elements) or an object (an iterator over its (key,
// value) entries). CompactDoc values and OwnedValue both hand out this view
// through `as_value()`, so the document walks (indexing, storing, copying)
// are written once, as templates, for every value type.
//
// Iterators: `next()` returns something that tests false at the end and
// dereferences to the element (a pointer or an optional); an object
// iterator's element is an ObjectEntry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "scrivel/common/datetime.h"
#include "scrivel/schema/ip_addr_options.h"
#include "scrivel/tokenizer/tokenized_string.h"

namespace scrivel::schema::document {

using tokenizer::PreTokenizedString;

// Arrays and objects nest at most this deep inside one field value (a
// top-level array is 1 deep). Documents, the stored form and its decoder all
// refuse deeper values, so walking a value never exhausts the stack and every
// stored document can be read back.
inline constexpr std::size_t MAX_VALUE_NESTING = 128;

// The view of one leaf. Strings, facets and byte strings are borrowed from
// the value they were taken from; a pre-tokenized string is owned.
class ReferenceValueLeaf {
 public:
  // The variants in their fixed order; kind() is the index.
  enum class Kind : std::uint8_t { Null, Str, U64, I64, F64, Date, Facet, Bytes, IpAddr, Bool, PreTokStr };

  static ReferenceValueLeaf null() { return ReferenceValueLeaf(Storage(std::in_place_index<0>)); }
  static ReferenceValueLeaf str(std::string_view text) { return make<1>(text); }
  static ReferenceValueLeaf u64(std::uint64_t v) { return make<2>(v); }
  static ReferenceValueLeaf i64(std::int64_t v) { return make<3>(v); }
  static ReferenceValueLeaf f64(double v) { return make<4>(v); }
  static ReferenceValueLeaf date(common::DateTime v) { return make<5>(v); }
  // `encoded` is a facet's encoded form (segments separated by byte 0).
  static ReferenceValueLeaf facet(std::string_view encoded) { return make<6>(encoded); }
  static ReferenceValueLeaf bytes(std::span<const std::uint8_t> v) { return make<7>(v); }
  static ReferenceValueLeaf ip_addr(const Ipv6Addr& v) { return make<8>(v); }
  static ReferenceValueLeaf boolean(bool v) { return make<9>(v); }
  static ReferenceValueLeaf pre_tok_str(PreTokenizedString v) { return make<10>(std::move(v)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // Each gives its value only for a leaf of exactly that kind.
  std::optional<std::string_view> as_str() const { return get<1>(); }
  std::optional<std::uint64_t> as_u64() const { return get<2>(); }
  std::optional<std::int64_t> as_i64() const { return get<3>(); }
  std::optional<double> as_f64() const { return get<4>(); }
  std::optional<common::DateTime> as_datetime() const { return get<5>(); }
  std::optional<std::string_view> as_facet() const { return get<6>(); }
  std::optional<std::span<const std::uint8_t>> as_bytes() const { return get<7>(); }
  std::optional<Ipv6Addr> as_ip_addr() const { return get<8>(); }
  std::optional<bool> as_bool() const { return get<9>(); }
  const PreTokenizedString* as_pre_tokenized_text() const { return std::get_if<10>(&value_); }
  // Gives up the owned pre-tokenized string.
  std::optional<PreTokenizedString> into_pre_tokenized_text() && {
    if (auto* v = std::get_if<10>(&value_)) return std::move(*v);
    return std::nullopt;
  }

 private:
  using Storage = std::variant<std::monostate, std::string_view, std::uint64_t, std::int64_t, double, common::DateTime,
                               std::string_view, std::span<const std::uint8_t>, Ipv6Addr, bool, PreTokenizedString>;

  explicit ReferenceValueLeaf(Storage value) : value_(std::move(value)) {}
  template <std::size_t I, typename T>
  static ReferenceValueLeaf make(T&& v) {
    return ReferenceValueLeaf(Storage(std::in_place_index<I>, std::forward<T>(v)));
  }
  template <std::size_t I>
  auto get() const -> std::optional<std::variant_alternative_t<I, Storage>> {
    if (const auto* v = std::get_if<I>(&value_)) return *v;
    return std::nullopt;
  }

  Storage value_;
};

// An entry of an object iterator; `value` is a handle or a reference.
template <typename V>
struct ObjectEntry {
  std::string_view key;
  V value;
};

template <typename ArrayIter, typename ObjectIter>
class ReferenceValue {
 public:
  static ReferenceValue leaf(ReferenceValueLeaf leaf) {
    return ReferenceValue(Storage(std::in_place_index<0>, std::move(leaf)));
  }
  static ReferenceValue array(ArrayIter iter) {
    return ReferenceValue(Storage(std::in_place_index<1>, std::move(iter)));
  }
  static ReferenceValue object(ObjectIter iter) {
    return ReferenceValue(Storage(std::in_place_index<2>, std::move(iter)));
  }

  bool is_leaf() const { return value_.index() == 0; }
  bool is_array() const { return value_.index() == 1; }
  bool is_object() const { return value_.index() == 2; }

  const ReferenceValueLeaf* as_leaf() const { return std::get_if<0>(&value_); }
  ArrayIter* as_array() { return std::get_if<1>(&value_); }
  ObjectIter* as_object() { return std::get_if<2>(&value_); }

  // Typed leaf accessors: a value only for a leaf of exactly that kind.
  std::optional<std::string_view> as_str() const { return leaf_get(&ReferenceValueLeaf::as_str); }
  std::optional<std::uint64_t> as_u64() const { return leaf_get(&ReferenceValueLeaf::as_u64); }
  std::optional<std::int64_t> as_i64() const { return leaf_get(&ReferenceValueLeaf::as_i64); }
  std::optional<double> as_f64() const { return leaf_get(&ReferenceValueLeaf::as_f64); }
  std::optional<bool> as_bool() const { return leaf_get(&ReferenceValueLeaf::as_bool); }
  std::optional<common::DateTime> as_datetime() const { return leaf_get(&ReferenceValueLeaf::as_datetime); }
  std::optional<Ipv6Addr> as_ip_addr() const { return leaf_get(&ReferenceValueLeaf::as_ip_addr); }
  std::optional<std::span<const std::uint8_t>> as_bytes() const { return leaf_get(&ReferenceValueLeaf::as_bytes); }
  std::optional<std::string_view> as_facet() const { return leaf_get(&ReferenceValueLeaf::as_facet); }
  std::optional<PreTokenizedString> into_pre_tokenized_text() && {
    if (auto* leaf = std::get_if<0>(&value_)) return std::move(*leaf).into_pre_tokenized_text();
    return std::nullopt;
  }

 private:
  using Storage = std::variant<ReferenceValueLeaf, ArrayIter, ObjectIter>;
  explicit ReferenceValue(Storage value) : value_(std::move(value)) {}

  template <typename R>
  R leaf_get(R (ReferenceValueLeaf::*get)() const) const {
    if (const auto* leaf = std::get_if<0>(&value_)) return (leaf->*get)();
    return std::nullopt;
  }

  Storage value_;
};

}  // namespace scrivel::schema::document
