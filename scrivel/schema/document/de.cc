/*
 * Builds the decoder's errors and their texts. Each factory sets the kind, fills the members that
 * kind uses and calls finish() last, because the display text is composed there once from those
 * members and what() later hands out a pointer into it. The debug form is composed on each call
 * instead. Both forms take their kind names from the same table, so a renamed kind changes in
 * both.
 */
#include "scrivel/schema/document/de.h"

#include "scrivel/common/debug_text.h"

namespace scrivel::schema::document {

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Null: return "Null";
    case ValueType::String: return "String";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::DateTime: return "DateTime";
    case ValueType::Facet: return "Facet";
    case ValueType::Bytes: return "Bytes";
    case ValueType::IpAddr: return "IpAddr";
    case ValueType::Bool: return "Bool";
    case ValueType::PreTokStr: return "PreTokStr";
    case ValueType::Array: return "Array";
    case ValueType::Object: return "Object";
    case ValueType::JSONObject: return "JSONObject";
  }
  // Reached only by a number cast to ValueType that matches no enumerator.
  return "?";
}

DeserializeError DeserializeError::unsupported_type(ValueType type) {
  DeserializeError e(Kind::UnsupportedType);
  // The refused kind shares the member that holds a mismatch's expected kind; type() and
  // expected() both read it.
  e.expected_ = type;
  return e.finish();
}

DeserializeError DeserializeError::type_mismatch(ValueType expected, ValueType actual) {
  DeserializeError e(Kind::TypeMismatch);
  e.expected_ = expected;
  e.actual_ = actual;
  return e.finish();
}

DeserializeError DeserializeError::corrupted_value(common::IoError error) {
  DeserializeError e(Kind::CorruptedValue);
  // Must be set before finish(), which dereferences it. Copies of the error share this one
  // IoError.
  e.io_ = std::make_shared<const common::IoError>(std::move(error));
  return e.finish();
}

DeserializeError DeserializeError::custom(std::string message) {
  DeserializeError e(Kind::Custom);
  e.message_ = std::move(message);
  return e.finish();
}

DeserializeError DeserializeError::unsupported_version(std::uint32_t version, std::uint32_t max_version) {
  DeserializeError e(Kind::UnsupportedVersion);
  e.version_ = version;
  e.max_version_ = max_version;
  return e.finish();
}

// Returns a reference to the factory's local object, so each factory's return statement copies the
// finished error out before that local is destroyed.
DeserializeError& DeserializeError::finish() {
  switch (kind_) {
    case Kind::UnsupportedType:
      display_ = "Unsupported Type: " + std::string(value_type_name(expected_)) +
                 " cannot be deserialized from the given visitor";
      break;
    case Kind::TypeMismatch:
      display_ = "Type Mismatch: Expected " + std::string(value_type_name(expected_)) + " but found " +
                 std::string(value_type_name(actual_));
      break;
    case Kind::CorruptedValue: display_ = "The value could not be read: " + std::string(io_->what()); break;
    case Kind::Custom: display_ = message_; break;
    case Kind::UnsupportedVersion:
      display_ = "Version " + std::to_string(version_) + ", Max version supported: " + std::to_string(max_version_);
      break;
  }
  return *this;
}

std::string DeserializeError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedType: return "UnsupportedType(" + std::string(value_type_name(expected_)) + ")";
    case Kind::TypeMismatch:
      return "TypeMismatch { expected: " + std::string(value_type_name(expected_)) +
             ", actual: " + std::string(value_type_name(actual_)) + " }";
    case Kind::CorruptedValue: return "CorruptedValue(" + io_->debug() + ")";
    case Kind::Custom: return "Custom(" + common::debug_quoted(message_) + ")";
    // Version 3 with a maximum of 2 gives "UnsupportedVersion(3, 2)" here and "Version 3, Max
    // version supported: 2" as the display text.
    case Kind::UnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(version_) + ", " + std::to_string(max_version_) + ")";
  }
  return {};
}

error::ScrivelError DeserializeError::to_scrivel_error() const {
  // The engine error gets its own heap copy, so it stays valid after the caught exception is gone.
  return error::ScrivelError::deserialize_error(std::make_shared<const DeserializeError>(*this));
}

}  // namespace scrivel::schema::document
