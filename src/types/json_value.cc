#include "src/types/json_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace ruvonex::types {
namespace {

[[noreturn]] void throw_kind(const char* wanted) {
  throw JsonError(std::string("JSON value is not ") + wanted);
}

std::string depth_message() {
  return "JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
}

// Builds a JsonValue from nlohmann's event parser, which keeps its own state
// on the heap, so deep input cannot overflow the stack before the depth check.
class Builder {
 public:
  using json = nlohmann::json;

  bool null() { return add(JsonValue()); }
  bool boolean(bool value) { return add(JsonValue(value)); }
  bool number_integer(json::number_integer_t value) { return add(JsonValue(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(JsonValue(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return add(JsonValue(value));
  }
  bool string(json::string_t& value) { return add(JsonValue(std::move(value))); }
  bool binary(json::binary_t&) { return false; }  // never produced by the text parser
  bool start_object(std::size_t) { return open(JsonValue::Object{}); }
  bool key(json::string_t& name) {
    keys_.push_back(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Array{}); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    throw JsonError(error.what());
  }

  JsonValue take_result() { return std::move(result_); }

 private:
  bool open(JsonValue container) {
    if (open_.size() >= MAX_JSON_DEPTH) throw JsonError(depth_message());
    open_.push_back(std::move(container));
    return true;
  }

  bool close() {
    JsonValue done = std::move(open_.back());
    open_.pop_back();
    return add(std::move(done));
  }

  bool add(JsonValue value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (open_.back().is_array()) {
      open_.back().as_array().push_back(std::move(value));
    } else {
      // A repeated key keeps its last value.
      open_.back().as_object().insert_or_assign(std::move(keys_.back()), std::move(value));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<JsonValue> open_;    // containers still being filled, outermost first
  std::vector<std::string> keys_;  // the pending member name of each open object
  JsonValue result_;
};

nlohmann::json to_nlohmann(const JsonValue& value, std::size_t depth) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return nullptr;
    case JsonValue::Kind::Bool:
      return value.as_bool();
    case JsonValue::Kind::Integer:
      return value.as_integer();
    case JsonValue::Kind::Double:
      return value.as_double();
    case JsonValue::Kind::String:
      return value.as_string();
    case JsonValue::Kind::Array: {
      if (depth >= MAX_JSON_DEPTH) throw JsonError(depth_message());
      nlohmann::json out = nlohmann::json::array();
      for (const JsonValue& item : value.as_array()) out.push_back(to_nlohmann(item, depth + 1));
      return out;
    }
    case JsonValue::Kind::Object: {
      if (depth >= MAX_JSON_DEPTH) throw JsonError(depth_message());
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.as_object()) {
        out.emplace(key, to_nlohmann(member, depth + 1));
      }
      return out;
    }
  }
  throw JsonError("JSON value of unknown kind");
}

// ---- the text dump writes ----

// Deeper texts are not checked (is_dump_form answers false).
constexpr std::size_t DUMP_FORM_DEPTH = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Whether any of the 8 bytes at p needs a look of its own inside a string:
// a quote, a backslash, a control character or a byte of a UTF-8 sequence.
bool needs_a_look(const char* p) {
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGH = 0x8080808080808080u;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
  // With no high bit set, a byte below 0x20 borrows into its own high bit.
  const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGH;
  return ((word & HIGH) | below_space | zero_byte(word ^ (ONES * '"')) |
          zero_byte(word ^ (ONES * '\\'))) != 0;
}

// The string whose opening quote is at text[at], escaped as dump escapes
// strings and valid UTF-8; at ends past its closing quote. escaped says
// whether the string holds an escape.
bool scan_dump_string(std::string_view text, std::size_t& at, bool& escaped) {
  const std::size_t n = text.size();
  std::size_t i = at + 1;
  escaped = false;
  while (i < n) {
    // Most of a long text is plain ASCII: passed over a word at a time.
    while (n - i >= 8 && !needs_a_look(text.data() + i)) i += 8;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      at = i + 1;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (i + 1 >= n) return false;
      const char e = text[i + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      // dump writes \u00xx (lower-case hex) only for the control characters
      // that have no short escape.
      if (e != 'u' || n - i < 6 || text[i + 2] != '0' || text[i + 3] != '0' ||
          !is_lower_hex(text[i + 4]) || !is_lower_hex(text[i + 5])) {
        return false;
      }
      const int code = hex_digit(text[i + 4]) * 16 + hex_digit(text[i + 5]);
      if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C ||
          code == 0x0D) {
        return false;
      }
      i += 6;
      continue;
    }
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A UTF-8 sequence: no overlong form, no surrogate, nothing past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return false;
}

// The number at text[at] as dump spells it: an integer of the signed 64-bit
// range in its shortest form, or a finite double as the serializer writes
// it (parse reads a number with a fraction or exponent as a double and a
// larger integer as one too). at ends past the number.
bool scan_dump_number(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  bool integral = true;
  std::size_t i = at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == 'e' || c == 'E') {
      integral = false;
    } else if ((c < '0' || c > '9') && c != '-' && c != '+') {
      break;
    }
  }
  at = i;
  const std::string_view token = text.substr(start, i - start);
  if (integral) {
    std::string_view digits = token;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 19) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    // "-0" reads as the integer 0.
    if (digits.front() == '0') return digits.size() == 1 && !negative;
    if (digits.size() == 19) {
      const std::string_view limit = negative ? "9223372036854775808" : "9223372036854775807";
      if (digits > limit) return false;
    }
    return true;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) {
    return false;
  }
  std::array<char, 64> spelled;
  const char* spelled_end =
      nlohmann::detail::to_chars(spelled.data(), spelled.data() + spelled.size(), value);
  return token ==
         std::string_view(spelled.data(), static_cast<std::size_t>(spelled_end - spelled.data()));
}

// One open array or object of is_dump_form's walk.
struct DumpFormLevel {
  bool object = false;
  bool has_key = false;
  std::string_view last_key;
};

// The member name at text[at] of the object at level, and its colon: a
// string without escapes (their order would be that of the unescaped
// bytes) that sorts after the level's previous name.
bool scan_dump_key(std::string_view text, std::size_t& at, DumpFormLevel& level) {
  if (at >= text.size() || text[at] != '"') return false;
  const std::size_t start = at;
  bool escaped = false;
  if (!scan_dump_string(text, at, escaped) || escaped) return false;
  const std::string_view key = text.substr(start + 1, at - start - 2);
  if (level.has_key && !(level.last_key < key)) return false;
  level.has_key = true;
  level.last_key = key;
  if (at >= text.size() || text[at] != ':') return false;
  ++at;
  return true;
}

}  // namespace

bool JsonValue::is_dump_form(std::string_view text) noexcept {
  std::array<DumpFormLevel, DUMP_FORM_DEPTH> levels;
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    // A value starts at i.
    if (i >= n) return false;
    const char c = text[i];
    if (c == '{' || c == '[') {
      if (depth == DUMP_FORM_DEPTH) return false;
      const bool object = c == '{';
      ++i;
      if (i < n && text[i] == (object ? '}' : ']')) {
        ++i;
      } else {
        DumpFormLevel& level = levels[depth++];
        level = DumpFormLevel{object, false, {}};
        if (object && !scan_dump_key(text, i, level)) return false;
        continue;
      }
    } else if (c == '"') {
      bool escaped = false;
      if (!scan_dump_string(text, i, escaped)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (text.substr(i, word.size()) != word) return false;
      i += word.size();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!scan_dump_number(text, i)) return false;
    } else {
      return false;
    }
    // After a value: close the levels it ends, or go on past a comma.
    for (;;) {
      if (depth == 0) return i == n;
      DumpFormLevel& level = levels[depth - 1];
      if (i >= n) return false;
      if (text[i] == (level.object ? '}' : ']')) {
        ++i;
        --depth;
        continue;
      }
      if (text[i] != ',') return false;
      ++i;
      if (level.object && !scan_dump_key(text, i, level)) return false;
      break;
    }
  }
}

JsonValue::JsonValue(double value) noexcept {
  if (std::isfinite(value)) value_ = value;
}

bool JsonValue::as_bool() const {
  if (const bool* v = std::get_if<bool>(&value_)) return *v;
  throw_kind("a bool");
}

std::int64_t JsonValue::as_integer() const {
  if (const std::int64_t* v = std::get_if<std::int64_t>(&value_)) return *v;
  throw_kind("an integer");
}

double JsonValue::as_double() const {
  if (const double* v = std::get_if<double>(&value_)) return *v;
  throw_kind("a double");
}

const std::string& JsonValue::as_string() const {
  if (const std::string* v = if_string()) return *v;
  throw_kind("a string");
}

const JsonValue::Array& JsonValue::as_array() const {
  if (const Array* v = if_array()) return *v;
  throw_kind("an array");
}

JsonValue::Array& JsonValue::as_array() {
  if (Array* v = std::get_if<Array>(&value_)) return *v;
  throw_kind("an array");
}

const JsonValue::Object& JsonValue::as_object() const {
  if (const Object* v = if_object()) return *v;
  throw_kind("an object");
}

JsonValue::Object& JsonValue::as_object() {
  if (Object* v = std::get_if<Object>(&value_)) return *v;
  throw_kind("an object");
}

std::optional<double> JsonValue::number_as_double() const noexcept {
  if (const std::int64_t* v = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*v);
  if (const double* v = std::get_if<double>(&value_)) return *v;
  return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  const Object* object = if_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

bool JsonValue::operator==(const JsonValue& other) const noexcept {
  return value_ == other.value_;
}

JsonValue JsonValue::parse(std::string_view text) {
  Builder builder;
  nlohmann::json::sax_parse(text, &builder);
  return builder.take_result();
}

std::string JsonValue::dump(int indent) const {
  try {
    return to_nlohmann(*this, 0).dump(indent);
  } catch (const nlohmann::json::exception& error) {
    throw JsonError(error.what());
  }
}

}  // namespace ruvonex::types
