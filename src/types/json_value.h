// The JSON value model of record metadata, filter operands and edge metadata.
//
// A value is null, a bool, a number, a string, an array or an object whose
// keys are kept in sorted order, so every JSON text written from a value has
// sorted keys. A number is held either as a signed 64-bit integer or as a
// double, and keeps that kind: operator== is structural, so the integer 1
// never equals the double 1.0 (code that wants numeric comparison uses
// number_as_double).
//
// A double is always finite: constructing a value from NaN or ±infinity gives
// null, as JSON text has no spelling for them and the Python conversion maps
// them to None. An unsigned integer above the signed 64-bit range becomes the
// nearest double, as it does on the Python side.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ruvonex::types {

// Raised by parse for malformed or too deeply nested text, by dump for a
// string that is not valid UTF-8 or a value nested too deeply, and by the
// checked accessors (as_bool, as_string, ...) when the value has another kind.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest nesting of arrays and objects that parse accepts and dump
// writes; deeper input is refused instead of exhausting the native stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  enum class Kind : std::uint8_t { Null, Bool, Integer, Double, String, Array, Object };

  JsonValue() noexcept = default;  // null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool value) noexcept : value_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonValue(T value) noexcept {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else if (static_cast<std::uint64_t>(value) <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<double>(value);
    }
  }
  JsonValue(double value) noexcept;  // non-finite gives null
  JsonValue(std::string value) noexcept : value_(std::move(value)) {}
  JsonValue(std::string_view value) : value_(std::string(value)) {}
  JsonValue(const char* value) : value_(std::string(value)) {}
  JsonValue(Array value) noexcept : value_(std::move(value)) {}
  JsonValue(Object value) noexcept : value_(std::move(value)) {}

  // A new empty object; the shape of metadata that callers leave out.
  static JsonValue empty_object() { return JsonValue(Object{}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_integer() const noexcept { return kind() == Kind::Integer; }
  bool is_double() const noexcept { return kind() == Kind::Double; }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  // An object without members: the metadata a caller leaves out.
  bool is_empty_object() const noexcept {
    const Object* object = if_object();
    return object != nullptr && object->empty();
  }

  // Checked accessors: throw JsonError when the value is of another kind.
  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_double() const;  // the Double kind only; see number_as_double
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Unchecked views: nullptr when the value is of another kind.
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&value_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&value_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&value_); }

  // Any number as a double (an integer converted to the nearest double);
  // nothing for the other kinds.
  std::optional<double> number_as_double() const noexcept;

  // The member named key of an object; nullptr when the value is not an
  // object or has no such member.
  const JsonValue* find(std::string_view key) const noexcept;

  // Structural equality: same kind and equal content; arrays element by
  // element, objects member by member; an integer never equals a double.
  bool operator==(const JsonValue& other) const noexcept;

  // Parses one JSON text (surrounding whitespace allowed). Integers that fit a
  // signed 64-bit integer stay integers, larger ones become doubles; numbers
  // written with a fraction or exponent are doubles. Throws JsonError.
  static JsonValue parse(std::string_view text);

  // JSON text with keys in sorted order; compact when indent is negative,
  // otherwise pretty-printed with that many spaces per level. A double keeps
  // a fraction or exponent ("1.0"), so parse(dump()) gives an equal value.
  // Throws JsonError for a string that is not valid UTF-8.
  std::string dump(int indent = -1) const;

  // Whether text is exactly what compact dump() writes for parse(text), so
  // that a writer holding the text may keep it instead of parsing and
  // dumping it again: valid JSON without whitespace, object keys in order
  // and unrepeated, strings escaped and numbers spelled as dump spells them.
  // Reads the text once and allocates nothing. Some texts that dump does
  // write give false (nesting deeper than 64 levels, object keys with
  // escapes); none that it does not write gives true.
  static bool is_dump_form(std::string_view text) noexcept;

 private:
  // The alternatives are in Kind order.
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> value_;
};

}  // namespace ruvonex::types
