// The value types of the engine (`Type`, the first byte of every term) and a
// field's type together with its options (`FieldType`). The writer, merger,
// readers and query parser take their per-field decisions through the
// predicates here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scrivel/schema/bytes_options.h"
#include "scrivel/schema/date_options.h"
#include "scrivel/schema/facet_options.h"
#include "scrivel/schema/index_record_option.h"
#include "scrivel/schema/ip_addr_options.h"
#include "scrivel/schema/json_object_options.h"
#include "scrivel/schema/numeric_options.h"
#include "scrivel/schema/text_options.h"

namespace scrivel::schema {

// The kind of a value; its code is one byte, the value of the enumerator.
class Type {
 public:
  enum Value : std::uint8_t {
    Str = 's',
    U64 = 'u',
    I64 = 'i',
    F64 = 'f',
    Bool = 'o',
    Date = 'd',
    Facet = 'h',
    Bytes = 'b',
    Json = 'j',
    IpAddr = 'p',
  };

  constexpr Type(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The type whose code is `code`; nothing for any other byte.
  static std::optional<Type> from_code(std::uint8_t code);
  constexpr std::uint8_t to_code() const { return value_; }
  // "Str", "U64", ..., "Json", "IpAddr".
  std::string_view name() const;

 private:
  Value value_;
};

class FieldType {
 public:
  // The variants in their fixed order.
  enum class Kind : std::uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

  static FieldType str(TextOptions options) { return FieldType(Kind::Str, std::move(options)); }
  static FieldType u64(NumericOptions options) { return FieldType(Kind::U64, options); }
  static FieldType i64(NumericOptions options) { return FieldType(Kind::I64, options); }
  static FieldType f64(NumericOptions options) { return FieldType(Kind::F64, options); }
  static FieldType boolean(NumericOptions options) { return FieldType(Kind::Bool, options); }
  static FieldType date(DateOptions options) { return FieldType(Kind::Date, options); }
  static FieldType facet(FacetOptions options) { return FieldType(Kind::Facet, options); }
  static FieldType bytes(BytesOptions options) { return FieldType(Kind::Bytes, options); }
  static FieldType json_object(JsonObjectOptions options) { return FieldType(Kind::JsonObject, std::move(options)); }
  static FieldType ip_addr(IpAddrOptions options) { return FieldType(Kind::IpAddr, options); }

  Kind kind() const { return kind_; }
  Type value_type() const;
  bool is_json() const { return kind_ == Kind::JsonObject; }

  bool is_indexed() const;
  bool is_fast() const;
  bool is_stored() const;
  bool has_fieldnorms() const;
  // The record option of an indexed field: a text or JSON field's own, Basic
  // for the other types; nothing when the field is not indexed.
  std::optional<IndexRecordOption> get_index_record_option() const;
  // The same, but Basic where the above gives nothing.
  IndexRecordOption index_record_option() const;

  // The options of the variant; nullptr for a field of another variant
  // (numeric_options serves U64, I64, F64 and Bool).
  const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
  const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* json_object_options() const { return std::get_if<JsonObjectOptions>(&options_); }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<IpAddrOptions>(&options_); }

  // The variant name with its options record, e.g. "Str(TextOptions {
  // indexing: None, stored: true, fast: IsEnabled(false), coerce: false })".
  // For diagnostics only.
  std::string debug() const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;

  // Builds the record in place: moving a whole variant through a temporary
  // makes g++ 12 warn about the empty optional inside JsonObjectOptions.
  template <typename Record>
  FieldType(Kind kind, Record&& options)
      : kind_(kind), options_(std::in_place_type<std::decay_t<Record>>, std::forward<Record>(options)) {}

  Kind kind_;
  Options options_;  // the record belonging to kind_
};

}  // namespace scrivel::schema
