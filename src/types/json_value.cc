#include "src/types/json_value.h"

#include <cmath>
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

}  // namespace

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
