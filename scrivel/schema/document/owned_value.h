// OwnedValue: a self-contained value tree. The stored-document decoder
// produces it, and JSON values are converted into it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/common/datetime.h"
#include "scrivel/common/json_reader.h"
#include "scrivel/schema/document/value.h"
#include "scrivel/schema/facet.h"

namespace scrivel::schema::document {

class OwnedValue;

// Iterates the elements of an owned array; next() gives nullptr at the end.
class OwnedArrayIter {
 public:
  explicit OwnedArrayIter(std::span<const OwnedValue> rest) : rest_(rest) {}
  const OwnedValue* next();

 private:
  std::span<const OwnedValue> rest_;  // elements not yet handed out
};

// Iterates the entries of an owned object in stored order.
class OwnedObjectIter {
 public:
  explicit OwnedObjectIter(std::span<const std::pair<std::string, OwnedValue>> rest) : rest_(rest) {}
  std::optional<ObjectEntry<const OwnedValue&>> next();

 private:
  std::span<const std::pair<std::string, OwnedValue>> rest_;
};

class OwnedValue {
 public:
  // The variants in their fixed order; kind() is the index.
  enum class Kind : std::uint8_t {
    Null,
    Str,
    PreTokStr,
    U64,
    I64,
    F64,
    Bool,
    Date,
    Facet,
    Bytes,
    Array,
    Object,
    IpAddr
  };
  using Array = std::vector<OwnedValue>;
  // Entries in order; a key may repeat.
  using Object = std::vector<std::pair<std::string, OwnedValue>>;

  OwnedValue() = default;  // Null
  static OwnedValue str(std::string v) { return make<1>(std::move(v)); }
  static OwnedValue pre_tok_str(PreTokenizedString v) { return make<2>(std::move(v)); }
  static OwnedValue u64(std::uint64_t v) { return make<3>(v); }
  static OwnedValue i64(std::int64_t v) { return make<4>(v); }
  static OwnedValue f64(double v) { return make<5>(v); }
  static OwnedValue boolean(bool v) { return make<6>(v); }
  static OwnedValue date(common::DateTime v) { return make<7>(v); }
  static OwnedValue facet(Facet v) { return make<8>(std::move(v)); }
  static OwnedValue bytes(std::vector<std::uint8_t> v) { return make<9>(std::move(v)); }
  static OwnedValue array(Array v) { return make<10>(std::move(v)); }
  static OwnedValue object(Object v) { return make<11>(std::move(v)); }
  static OwnedValue ip_addr(const Ipv6Addr& v) { return make<12>(v); }

  // null -> Null, booleans -> Bool; integers that fit i64 -> I64, larger
  // ones -> U64, other numbers -> F64; a string that starts with an ASCII
  // digit and is a whole RFC 3339 date-time -> Date (UTC nanoseconds),
  // other strings -> Str; arrays in order; objects with their keys sorted
  // (of a repeated key the last value counts).
  static OwnedValue from_json(const common::JsonNode& node);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The payload of a value of that kind, nullptr for any other kind.
  template <Kind K>
  const auto* get_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&value_);
  }

  // The leaf, array or object view. Strings, facets and bytes are borrowed;
  // a pre-tokenized string is copied.
  ReferenceValue<OwnedArrayIter, OwnedObjectIter> as_value() const;

  friend bool operator==(const OwnedValue&, const OwnedValue&) = default;

 private:
  using Storage = std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t, std::int64_t, double,
                               bool, common::DateTime, Facet, std::vector<std::uint8_t>, Array, Object, Ipv6Addr>;
  explicit OwnedValue(Storage value) : value_(std::move(value)) {}
  template <std::size_t I, typename T>
  static OwnedValue make(T&& v) {
    return OwnedValue(Storage(std::in_place_index<I>, std::forward<T>(v)));
  }

  Storage value_;
};

// The test the JSON conversion applies before trying RFC 3339: not empty and
// beginning with an ASCII digit.
bool can_be_rfc3339_date_time(std::string_view text);

}  // namespace scrivel::schema::document
