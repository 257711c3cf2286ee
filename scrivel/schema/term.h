// Term: a field and one typed value in a byte form whose byte order is the
// value order. The inverted index stores terms, queries look them up and
// deletes name documents by them.
//
// serialized_value_bytes = one Type code byte, then the value bytes:
//   Str     's'  UTF-8 text, no terminator
//   U64     'u'  8 bytes big-endian
//   I64     'i'  value + 2^63 (sign bit flipped), 8 bytes big-endian
//   F64     'f'  IEEE bits, sign bit flipped when clear, all bits inverted
//                when set (IEEE total order), 8 bytes big-endian
//   Bool    'o'  0 or 1 as a u64, 8 bytes big-endian
//   Date    'd'  nanoseconds since the epoch, encoded like I64
//   Facet   'h'  the facet's encoded form (segments separated by byte 0)
//   Bytes   'b'  the raw bytes
//   IpAddr  'p'  the 16 octets of the IPv6 address, network order
//   Json    'j'  path segments joined by 0x01, end-of-path 0x00, then the
//                leaf's own type code and value bytes (Str ... Date above)
// A field's term dictionary is keyed by the bytes after the type code.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/common/datetime.h"
#include "scrivel/schema/facet.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/field_type.h"
#include "scrivel/schema/ip_addr_options.h"

namespace scrivel::schema {

class Schema;

// Splits a JSON path at its unescaped dots. A backslash makes the next byte
// literal and is dropped, and so is a trailing lone backslash.
// "a\.b.c" -> [a.b, c]; "" -> [""]; "a." -> [a, ""].
std::vector<std::string> split_json_path(std::string_view path);

// A view of bytes laid out like a term's serialized_value_bytes: a type code,
// then the value. The typed accessors give a value only for a view of that
// type whose payload has the type's exact size.
class ValueBytes {
 public:
  // `bytes` must hold at least the type code and outlive the view.
  explicit ValueBytes(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t typ_code() const { return static_cast<std::uint8_t>(bytes_.front()); }
  // Stops the operation ("The term has an invalid type code") on an unknown code.
  Type typ() const;
  std::string_view value_bytes_payload() const { return bytes_.substr(1); }
  std::string_view as_serialized() const { return bytes_; }
  std::string to_owned() const { return std::string(bytes_); }

  std::optional<std::string_view> as_str() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<common::DateTime> as_date() const;
  std::optional<std::string_view> as_facet() const;  // the encoded form
  std::optional<std::string_view> as_bytes() const;
  std::optional<Ipv6Addr> as_ip_addr() const;
  // A Json view: (the path bytes before the first 0x00, a view of the leaf);
  // nothing for other types or without an end-of-path byte.
  std::optional<std::pair<std::string_view, ValueBytes>> as_json() const;
  std::optional<ValueBytes> as_json_value_bytes() const;

  // "type=Str, \"hello\""-style text for messages; JSON paths show their
  // separators as dots.
  std::string debug() const;

 private:
  std::optional<std::uint64_t> fixed_u64(Type type) const;

  std::string_view bytes_;
};

class Term {
 public:
  // The placeholder term of with_capacity(0): what an unbounded range bound
  // holds as its value.
  Term() : Term(Field(0), std::string(1, '\0')) {}
  // Field 0 and a placeholder type byte 0, with room for `capacity` value bytes.
  static Term with_capacity(std::size_t capacity);
  static Term with_type_and_field(Type type, Field field);
  static Term with_bytes_and_field_and_payload(Type type, Field field, std::string_view bytes);

  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_u64(Field field, std::uint64_t value);
  static Term from_field_i64(Field field, std::int64_t value);
  static Term from_field_f64(Field field, double value);
  static Term from_field_bool(Field field, bool value);
  // The full nanosecond timestamp: what range bounds use.
  static Term from_field_date(Field field, common::DateTime date);
  // The date truncated to whole seconds, as the index holds it.
  static Term from_field_date_for_search(Field field, common::DateTime date);
  static Term from_facet(Field field, const Facet& facet);
  static Term from_field_bytes(Field field, std::string_view bytes);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& ip);
  // The prefix of the terms of a JSON field under `path` (split at unescaped
  // dots; with expand_dots also at the dots inside a segment), ended by the
  // 0x00 byte; a leaf is appended with the append_type_and_* operations.
  static Term from_field_json_path(Field field, std::string_view path, bool expand_dots);

  Field field() const { return field_; }
  // Stops the operation ("The term has an invalid type code") on an unknown code.
  Type typ() const { return value().typ(); }
  ValueBytes value() const { return ValueBytes(bytes_); }
  std::string_view serialized_value_bytes() const { return bytes_; }
  // The term dictionary key: the bytes after the type code.
  std::string_view serialized_value_payload() const { return std::string_view(bytes_).substr(1); }
  // No value bytes, only the type code.
  bool is_empty() const { return bytes_.size() == 1; }

  // Requires an empty term ("assertion failed: self.is_empty()").
  void set_field_and_type(Field field, Type type);
  // Keeps only the type byte `type`.
  void clear_with_type(Type type);
  void append_bytes(std::string_view bytes) { bytes_.append(bytes); }

  // Appending the leaf of a JSON term prefix: its type code, then its value bytes.
  void append_type_and_str(std::string_view text);
  void append_type_and_u64(std::uint64_t value);
  void append_type_and_i64(std::int64_t value);
  void append_type_and_f64(double value);
  void append_type_and_bool(bool value);
  void append_type_and_date(common::DateTime date);

  // The field's name and, for a JSON term, "." and the path with its
  // separators shown as dots.
  std::string get_full_path(const Schema& schema) const;

  // "Term(field=3, type=Str, \"hello\")".
  std::string debug() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend std::strong_ordering operator<=>(const Term& a, const Term& b) {
    if (a.field_ != b.field_) return a.field_ <=> b.field_;
    return a.bytes_.compare(b.bytes_) <=> 0;  // char_traits<char> compares as unsigned bytes
  }

 private:
  Term(Field field, std::string bytes) : field_(field), bytes_(std::move(bytes)) {}
  static Term fixed(Type type, Field field, std::uint64_t value);
  void append_u64_be(std::uint64_t value);

  Field field_;
  std::string bytes_;  // type code, then the value bytes; never empty
};

}  // namespace scrivel::schema
