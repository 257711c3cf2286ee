/*
 * Parses JSON text by recursive descent into a tree of nodes that know where they begin and end,
 * then turns nodes into typed values. parse_json and parse_json_prefix each drive a JsonParser,
 * whose single cursor moves on as the parse methods consume their parts. Failures of both stages
 * are thrown as JsonReadError with a line and column, and the category tells early end, bad syntax
 * and unfitting data apart. JsonRecord keeps pointers into the tree it is given, so that tree must
 * outlive it.
 */
#include "scrivel/common/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/serialize.h"
#include "src/base/bytes.h"

namespace scrivel::common {

// display_ is built from the member because the parameter has been moved from; message_ must
// therefore be declared before display_.
JsonReadError::JsonReadError(JsonErrorCategory category, std::string message, JsonPosition position)
    : category_(category),
      message_(std::move(message)),
      position_(position),
      display_(message_ + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column)) {}

// Syntax and Data errors both become InvalidData, so the difference between them survives only in
// the text.
IoError JsonReadError::to_io_error() const {
  return IoError(category_ == JsonErrorCategory::Eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, display_);
}

JsonNode::JsonNode() = default;
JsonNode::~JsonNode() = default;
JsonNode::JsonNode(JsonNode&&) noexcept = default;
JsonNode& JsonNode::operator=(JsonNode&&) noexcept = default;
JsonNode::JsonNode(const JsonNode&) = default;
JsonNode& JsonNode::operator=(const JsonNode&) = default;

// A container is reported at its opening bracket, a scalar at its last byte: for true in `[7,
// true]` that is column 8.
JsonPosition JsonNode::error_position() const {
  return kind_ == Kind::Array || kind_ == Kind::Object ? start_ : end_;
}

std::string JsonNode::unexpected() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean_ ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return "integer `" + std::to_string(uint_) + "`";
    case Kind::NegInt: return "integer `" + std::to_string(neg_int_) + "`";
    case Kind::Float: {
      char buffer[64];
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // which fits easily in 64 bytes. 2.0 comes out as "2" and gets its ".0" below; the letters i
      // and n in that search cover inf and nan.
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, float_);
      std::string text(buffer, result.ptr);
      // A float that prints like an integer still reads as a float.
      if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case Kind::String: return "string " + debug_quoted(string_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// Apart from whitespace that parse_value skips, a parse method starts with the cursor on the first
// byte of its construct and ends just past the last one. Only skip_whitespace counts lines, which
// is enough because a raw newline inside a string is refused as a control character.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // depth is the number of containers around this value, 0 at the top.
  JsonNode parse_value(std::size_t depth) {
    skip_whitespace();
    if (at_end()) fail_eof("EOF while parsing a value");
    JsonNode node;
    // The + 1 makes this the column of the byte about to be read, while here() gives that of the
    // last byte read. For the 7 in `[7]` both are 2.
    node.start_ = {line_, pos_ - line_start_ + 1};
    switch (text_[pos_]) {
      // A null keeps the kind a new node starts with, just as false below leaves boolean_ at its
      // initial value.
      case 'n': literal("null"); break;
      case 't':
        literal("true");
        node.kind_ = JsonNode::Kind::Bool;
        node.boolean_ = true;
        break;
      case 'f':
        literal("false");
        node.kind_ = JsonNode::Kind::Bool;
        break;
      case '"':
        node.kind_ = JsonNode::Kind::String;
        node.string_ = parse_string();
        break;
      case '[': parse_array(node, depth); break;
      case '{': parse_object(node, depth); break;
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) {
          parse_number(node);
        } else {
          fail_syntax("expected value");
        }
    }
    node.end_ = here();
    return node;
  }

  void skip_whitespace() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t offset() const { return pos_; }

  // Fails at the byte under the cursor, counting it as read.
  [[noreturn]] void fail_syntax(std::string message) const {
    throw JsonReadError(JsonErrorCategory::Syntax, std::move(message), {line_, pos_ - line_start_ + 1});
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Column of the last byte read, or 0 straight after a newline.
  JsonPosition here() const { return {line_, pos_ - line_start_}; }

  // Moves to the end first, so the column also counts bytes left unread, such as a single byte
  // where a second escape needs two.
  [[noreturn]] void fail_eof(std::string message) {
    pos_ = text_.size();
    throw JsonReadError(JsonErrorCategory::Eof, std::move(message), here());
  }

  // Going byte by byte tells a cut word from a wrong one: "tru" fails as early end, "trux" with
  // "expected ident" at column 4. What follows the word is left to the caller.
  void literal(std::string_view word) {
    for (const char expected : word) {
      if (at_end()) fail_eof("EOF while parsing a value");
      if (text_[pos_] != expected) fail_syntax("expected ident");
      ++pos_;
    }
  }

  void open_container(std::size_t depth) {
    // Checked before the bracket is consumed, so the error points at it. Depths 0 to
    // MAX_JSON_NESTING - 1 pass, which bounds the recursion.
    if (depth >= MAX_JSON_NESTING) fail_syntax("recursion limit exceeded");
    ++pos_;
    skip_whitespace();
  }

  void parse_array(JsonNode& node, std::size_t depth) {
    node.kind_ = JsonNode::Kind::Array;
    open_container(depth);
    if (at_end()) fail_eof("EOF while parsing a list");
    if (text_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      node.elements_.push_back(parse_value(depth + 1));
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing a list");
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c != ',') fail_syntax("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      // parse_value would refuse this bracket too, but only with "expected value". At the end of
      // the text it is left to report the early end.
      if (!at_end() && text_[pos_] == ']') fail_syntax("trailing comma");
    }
  }

  void parse_object(JsonNode& node, std::size_t depth) {
    node.kind_ = JsonNode::Kind::Object;
    open_container(depth);
    if (at_end()) fail_eof("EOF while parsing an object");
    if (text_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      // Both ways to this line have just ruled out the end of the text, so the byte exists.
      if (text_[pos_] != '"') fail_syntax("key must be a string");
      JsonMember member;
      member.key = parse_string();
      // Taken before the colon and value are read, so that errors about the key point at its
      // closing quote.
      member.key_end = here();
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (text_[pos_] != ':') fail_syntax("expected `:`");
      ++pos_;
      member.value = parse_value(depth + 1);
      // Repeated keys are kept here in text order; JsonRecord refuses them for the fields it
      // knows.
      node.members_.push_back(std::move(member));
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing an object");
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        return;
      }
      if (c != ',') fail_syntax("expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (text_[pos_] == '}') fail_syntax("trailing comma");
    }
  }

  // Reads the string whose opening quote is under the cursor; the cursor ends
  // after the closing quote.
  std::string parse_string() {
    ++pos_;
    std::string out;
    while (true) {
      const std::size_t run_start = pos_;
      while (!at_end()) {
        // Without the unsigned cast, a UTF-8 byte such as 0xC3 would be negative where char is
        // signed and would pass for a control character.
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      append_checked(&out, run_start);
      if (at_end()) fail_eof("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (at_end()) fail_eof("EOF while parsing a string");
      switch (text_[pos_]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++pos_;
          append_code_point(&out, parse_unicode_escape());
          // The cursor is already past the hex digits, so the step over a one-letter escape at the
          // loop's end must be skipped.
          continue;
        }
        default: fail_syntax("invalid escape");
      }
      ++pos_;
    }
  }

  // The raw bytes since `run_start` must be UTF-8 on their own: a run ends
  // only at an ASCII byte, never inside a character.
  void append_checked(std::string* out, std::size_t run_start) {
    const std::string_view run = text_.substr(run_start, pos_ - run_start);
    try {
      check_utf8(ruvonex::base::bytes_of(run));
    } catch (const IoError&) {
      // The position is that of the byte that ended the run, not of the malformed byte inside it.
      fail_syntax("invalid unicode code point");
    }
    out->append(run);
  }

  // After "\u": four hex digits, and a second escape when they open a
  // surrogate pair. Returns the code point.
  std::uint32_t parse_unicode_escape() {
    const std::uint32_t first = hex4();
    // A low surrogate is valid only as the second half of a pair.
    if (first >= 0xDC00 && first <= 0xDFFF) fail_syntax("invalid unicode code point");
    if (first < 0xD800 || first > 0xDBFF) return first;
    // The next line looks at two bytes. pos_ never exceeds the size here, so the subtraction
    // cannot wrap.
    if (text_.size() - pos_ < 2) fail_eof("EOF while parsing a string");
    if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') fail_syntax("unexpected end of hex escape");
    pos_ += 2;
    const std::uint32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  // Leaves the cursor after the fourth digit. "00e9" builds up 0, 0, 14 and then 14 * 16 + 9 =
  // 233.
  std::uint32_t hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_eof("EOF while parsing a string");
      const char c = text_[pos_];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail_syntax("invalid escape");
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  // Writes one to four UTF-8 bytes: 0xE9 becomes 0xC3 0xA9. Surrogates do not arrive here, since
  // parse_unicode_escape joins pairs and refuses lone halves.
  static void append_code_point(std::string* out, std::uint32_t c) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  void digits(bool at_least_one) {
    if (at_least_one) {
      if (at_end()) fail_eof("EOF while parsing a value");
      if (!is_digit(text_[pos_])) fail_syntax("invalid number");
    }
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }

  // First walks over the number to check its grammar, then converts the same bytes. Integers are
  // kept exact if they fit in 64 bits; the rest become doubles.
  void parse_number(JsonNode& node) {
    const std::size_t begin = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) fail_eof("EOF while parsing a value");
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone, so 01 is refused while 0 and 0.5 pass.
      if (!at_end() && is_digit(text_[pos_])) fail_syntax("invalid number");
    } else {
      digits(true);
    }
    const std::size_t integer_end = pos_;
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      digits(true);
      is_float = true;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      digits(true);
      is_float = true;
    }
    if (!is_float) {
      const char* first = text_.data() + begin + (negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      const auto result = std::from_chars(first, text_.data() + integer_end, magnitude);
      if (result.ec == std::errc()) {
        constexpr std::uint64_t MIN_MAGNITUDE = std::uint64_t{1} << 63;
        // -0 becomes the unsigned 0, which keeps NegInt values strictly below zero.
        if (!negative || magnitude == 0) {
          node.kind_ = JsonNode::Kind::UInt;
          node.uint_ = magnitude;
          return;
        }
        if (magnitude <= MIN_MAGNITUDE) {
          node.kind_ = JsonNode::Kind::NegInt;
          // 2^63 is one more than the largest int64_t, so it cannot be cast and negated like the
          // other magnitudes.
          node.neg_int_ = magnitude == MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
          return;
        }
      }
    }
    // Also reached by integers too large for the exact kinds, such as 18446744073709551616 or
    // -9223372036854775809, which may lose digits here.
    double value = 0;
    const auto result = std::from_chars(text_.data() + begin, text_.data() + pos_, value);
    // 1e400 is refused rather than stored as infinity.
    if (result.ec != std::errc() || !std::isfinite(value)) {
      // Report at the number's last byte.
      --pos_;
      fail_syntax("number out of range");
    }
    node.kind_ = JsonNode::Kind::Float;
    node.float_ = value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;         // next byte to read
  std::size_t line_ = 1;        // line of the byte at pos_
  std::size_t line_start_ = 0;  // offset of the first byte of that line
};

// The text must hold one value and nothing else but whitespace: `1 2` fails at column 3.
JsonNode parse_json(std::string_view text) {
  JsonParser parser(text);
  JsonNode node = parser.parse_value(0);
  parser.skip_whitespace();
  if (!parser.at_end()) parser.fail_syntax("trailing characters");
  return node;
}

// Stops straight after the first value and returns the offset there, leading whitespace included.
// `1 2` gives 1 and offset 1, and the rest is not looked at.
std::pair<JsonNode, std::size_t> parse_json_prefix(std::string_view text) {
  JsonParser parser(text);
  JsonNode node = parser.parse_value(0);
  return {std::move(node), parser.offset()};
}

// Always throws. The readers below rely on this, as they carry on after a failed check as if it
// had passed.
void fail_data(std::string message, JsonPosition position) {
  throw JsonReadError(JsonErrorCategory::Data, std::move(message), position);
}

void fail_invalid_type(const JsonNode& node, std::string_view expected) {
  fail_data("invalid type: " + node.unexpected() + ", expected " + std::string(expected), node.error_position());
}

void fail_invalid_value(const JsonNode& node, std::string_view expected) {
  fail_data("invalid value: " + node.unexpected() + ", expected " + std::string(expected), node.error_position());
}

bool read_bool(const JsonNode& node) {
  if (node.kind() != JsonNode::Kind::Bool) fail_invalid_type(node, "a boolean");
  return node.boolean();
}

const std::string& read_string(const JsonNode& node) {
  if (!node.is_string()) fail_invalid_type(node, "a string");
  return node.string();
}

std::uint64_t read_u64(const JsonNode& node, std::string_view expected) {
  if (node.kind() == JsonNode::Kind::UInt) return node.uint();
  // A negative integer has the right type but a wrong value. A float is a wrong type even when
  // whole, so 3.0 is not accepted as 3.
  if (node.kind() == JsonNode::Kind::NegInt) fail_invalid_value(node, expected);
  fail_invalid_type(node, expected);
}

std::uint32_t read_u32(const JsonNode& node) {
  const std::uint64_t value = read_u64(node, "u32");
  if (value > std::numeric_limits<std::uint32_t>::max()) fail_invalid_value(node, "u32");
  return static_cast<std::uint32_t>(value);
}

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) {
    std::string text = "`";
    text.append(name).push_back('`');
    return text;
  };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

// Accepts "name" or {"name": null} and returns the position in names.
std::size_t read_unit_variant(const JsonNode& node, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  JsonPosition name_end = node.end();
  if (node.is_string()) {
    name = &node.string();
  } else if (node.is_object()) {
    if (node.members().size() != 1) fail_invalid_value(node, "map with a single key");
    const JsonMember& member = node.members()[0];
    name = &member.key;
    name_end = member.key_end;
  } else {
    fail_invalid_type(node, "string or map");
  }
  std::size_t index = 0;
  while (index < names.size() && names[index] != *name) ++index;
  // The name is judged before the value beside it, so an unknown name is reported even if that
  // value is wrong too.
  if (index == names.size()) {
    fail_data("unknown variant `" + *name + "`, expected " + expected_one_of(names), name_end);
  }
  if (node.is_object() && !node.members()[0].value.is_null()) {
    fail_invalid_type(node.members()[0].value, "unit variant");
  }
  return index;
}

// Fills one slot per expected member, by name from an object or by position from an array. Keys
// that match no name are ignored, and a slot with no match stays nullptr until require or
// find_non_null looks at it.
JsonRecord::JsonRecord(const JsonNode& node, std::string_view record_name,
                       std::span<const std::string_view> member_names)
    : node_(node), record_name_(record_name), member_names_(member_names), values_(member_names.size(), nullptr) {
  if (node.is_object()) {
    for (const JsonMember& member : node.members()) {
      for (std::size_t i = 0; i < member_names.size(); ++i) {
        if (member.key != member_names[i]) continue;
        // The slot points to the node, so a second occurrence is refused even when the first was
        // null.
        if (values_[i] != nullptr) fail_data("duplicate field `" + member.key + "`", member.key_end);
        values_[i] = &member.value;
        break;
      }
    }
  } else if (node.is_array()) {
    positional_ = true;
    const auto& elements = node.elements();
    if (elements.size() > member_names.size()) {
      const std::size_t n = member_names.size();
      fail_data("invalid length " + std::to_string(elements.size()) + ", expected " + std::to_string(n) +
                    (n == 1 ? " element in sequence" : " elements in sequence"),
                node.end());
    }
    // A shorter array is accepted here; require reports the missing elements.
    for (std::size_t i = 0; i < elements.size(); ++i) values_[i] = &elements[i];
  } else {
    fail_invalid_type(node, record_name);
  }
}

// Treats an absent member and an explicit null alike. index must be below the number of member
// names, as it is not checked.
const JsonNode* JsonRecord::find_non_null(std::size_t index) const {
  const JsonNode* value = values_[index];
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// Unlike find_non_null, this returns an explicit null as a present value.
const JsonNode& JsonRecord::require(std::size_t index) const {
  if (values_[index] != nullptr) return *values_[index];
  if (positional_) {
    const std::size_t n = member_names_.size();
    // index stands for the array's length, which is exact when members are required in order:
    // `[5]` for three members fails at index 1 with "invalid length 1".
    fail_data("invalid length " + std::to_string(index) + ", expected " + record_name_ + " with " + std::to_string(n) +
                  (n == 1 ? " element" : " elements"),
              node_.end());
  }
  fail_data("missing field `" + std::string(member_names_[index]) + "`", node_.end());
}

}  // namespace scrivel::common
