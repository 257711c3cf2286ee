// The engine's one JSON reader. Every JSON text the engine reads back (the
// schema, the version record, date precisions, pre-tokenized text) goes
// through it, so that all of them fail with the same texts, each followed by
// " at line L column C".
//
// Reading happens in two steps: `parse_json` turns the text into a tree of
// `JsonNode`s that remembers where each value and each object key ended, and
// the record helpers below (`JsonRecord`, `read_bool`, `read_unit_variant` ...)
// turn nodes into the engine's records with the standard failure texts:
//   missing field `name`              duplicate field `name`
//   unknown variant `x`, expected one of `a`, `b`, `c`
//   invalid type: string "x", expected a boolean
//   invalid value: map, expected map with a single key
//   invalid length 2, expected struct Version with 4 elements
//
// Positions: lines count from 1; the column is the number of bytes read on
// that line when reading stopped (so the column of a one-byte value at the
// start of a line is 1). A syntax error stops at the offending byte, an end of
// input after the last byte, a scalar's data error after the scalar, a
// container's type error at its opening bracket, a missing member or a short
// positional array at the closing bracket, and a repeated member after its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/common/io_error.h"

namespace scrivel::common {

// Objects and arrays nest at most this deep; deeper input is an error, so a
// hostile text cannot exhaust the stack.
inline constexpr std::size_t MAX_JSON_NESTING = 128;

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;

  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

enum class JsonErrorCategory {
  Syntax,  // the text is not JSON
  Data,    // well-formed JSON that does not fit the record read from it
  Eof,     // the text ends inside a value
};

class JsonReadError : public std::exception {
 public:
  JsonReadError(JsonErrorCategory category, std::string message, JsonPosition position);

  JsonErrorCategory category() const { return category_; }
  // The text without its position, e.g. "missing field `indexed`".
  const std::string& message() const { return message_; }
  const JsonPosition& position() const { return position_; }
  // "<message> at line L column C".
  const char* what() const noexcept override { return display_.c_str(); }

  // The I/O error the engine's codecs report for it: UnexpectedEof for an end
  // of input, InvalidData otherwise; the text is what().
  IoError to_io_error() const;

 private:
  JsonErrorCategory category_;
  std::string message_;
  JsonPosition position_;
  std::string display_;
};

struct JsonMember;

// One parsed JSON value. Object members keep document order and repeated keys,
// so that records can report a repeated member.
class JsonNode {
 public:
  enum class Kind { Null, Bool, UInt, NegInt, Float, String, Array, Object };

  JsonNode();
  ~JsonNode();
  JsonNode(JsonNode&&) noexcept;
  JsonNode& operator=(JsonNode&&) noexcept;
  JsonNode(const JsonNode&);
  JsonNode& operator=(const JsonNode&);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Payloads; each requires the matching kind. Integers without fraction or
  // exponent are UInt when not negative, NegInt when negative, and Float only
  // when they do not fit 64 bits.
  bool boolean() const { return boolean_; }
  std::uint64_t uint() const { return uint_; }
  std::int64_t neg_int() const { return neg_int_; }
  double number() const { return float_; }
  const std::string& string() const { return string_; }
  const std::vector<JsonNode>& elements() const { return elements_; }
  const std::vector<JsonMember>& members() const { return members_; }

  // Where the value's first byte and its last byte were read.
  JsonPosition start() const { return start_; }
  JsonPosition end() const { return end_; }
  // Where a data error about this value is reported: the end of a scalar,
  // the opening bracket of an array or object.
  JsonPosition error_position() const;

  // How the value is named in "invalid type" and "invalid value" texts:
  // null, boolean `true`, integer `5`, integer `-5`, floating point `1.5`,
  // string "s", sequence, map.
  std::string unexpected() const;

 private:
  friend class JsonParser;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::uint64_t uint_ = 0;
  std::int64_t neg_int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<JsonNode> elements_;
  std::vector<JsonMember> members_;
  JsonPosition start_;
  JsonPosition end_;
};

struct JsonMember {
  std::string key;
  JsonPosition key_end;  // after the key's closing quote
  JsonNode value;
};

// Parses a whole text: one value with optional whitespace around it. Anything
// else after the value fails with "trailing characters". Throws JsonReadError.
JsonNode parse_json(std::string_view text);

// Parses the value at the start of `text` (leading whitespace skipped) and
// returns it with the number of bytes read up to and including its last byte;
// what follows is left unread. Throws JsonReadError.
std::pair<JsonNode, std::size_t> parse_json_prefix(std::string_view text);

// Data errors with the standard texts, reported at the node's error position.
[[noreturn]] void fail_invalid_type(const JsonNode& node, std::string_view expected);
[[noreturn]] void fail_invalid_value(const JsonNode& node, std::string_view expected);
[[noreturn]] void fail_data(std::string message, JsonPosition position);

// Scalars; `expected` names the wanted kind in the failure text.
bool read_bool(const JsonNode& node);                                 // "a boolean"
const std::string& read_string(const JsonNode& node);                 // "a string"
std::uint64_t read_u64(const JsonNode& node, std::string_view expected = "u64");
std::uint32_t read_u32(const JsonNode& node);                         // "u32"

// A name out of a fixed list, given as a string or as a one-member object
// {"name": null}. Returns the name's index in `names`; another name fails
// with "unknown variant `x`, expected " + expected_one_of(names).
std::size_t read_unit_variant(const JsonNode& node, std::span<const std::string_view> names);

// "one of `a`, `b`, `c`" ("`a`" for one name, "`a` or `b`" for two).
std::string expected_one_of(std::span<const std::string_view> names);

// A record read from an object (members in any order, unknown members
// ignored, each known member at most once) or from a positional array of its
// member values in declaration order. `record_name` is the name the failure
// texts give, e.g. "struct TextOptions". The node must outlive the record.
class JsonRecord {
 public:
  JsonRecord(const JsonNode& node, std::string_view record_name, std::span<const std::string_view> member_names);

  // The value of member `index`, or nullptr when it is absent (a missing
  // trailing element of the array form).
  const JsonNode* find(std::size_t index) const { return values_[index]; }
  // The same, treating an explicit null as absent.
  const JsonNode* find_non_null(std::size_t index) const;
  // The value of a required member: fails with "missing field `name`", or in
  // the array form with "invalid length i, expected <record_name> with N
  // elements", i being the member's index.
  const JsonNode& require(std::size_t index) const;

  bool positional() const { return positional_; }

 private:
  const JsonNode& node_;
  std::string record_name_;
  std::span<const std::string_view> member_names_;
  std::vector<const JsonNode*> values_;
  bool positional_ = false;
};

}  // namespace scrivel::common
