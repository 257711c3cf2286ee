// The errors of the stored-document decoder and the value kinds it reports.
//
// A DeserializeError is thrown by the decoder and carried by the engine error
// (ScrivelError::deserialize_error), which shows it as "Deserialize error: ...".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "scrivel/common/io_error.h"
#include "scrivel/error/error.h"

namespace scrivel::schema::document {

// The kind of a stored value as the decoder names it.
enum class ValueType : std::uint8_t {
  Null = 0,
  String = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  DateTime = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Array = 11,
  Object = 12,
  JSONObject = 13,
};

// "Null", "String", ..., "JSONObject".
std::string_view value_type_name(ValueType type);

class DeserializeError : public std::exception, public error::ErrorCause {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedType,     // a visitor does not accept values of `type()`
    TypeMismatch,        // a typed read wanted `expected()` and found `actual()`
    CorruptedValue,      // the bytes cannot be read; `io()` says why
    Custom,              // a message from elsewhere (the JSON reader)
    UnsupportedVersion,  // `version()` above `max_version()`
  };

  static DeserializeError unsupported_type(ValueType type);
  static DeserializeError type_mismatch(ValueType expected, ValueType actual);
  static DeserializeError corrupted_value(common::IoError error);
  static DeserializeError custom(std::string message);
  static DeserializeError unsupported_version(std::uint32_t version, std::uint32_t max_version);

  Kind kind() const { return kind_; }
  ValueType type() const { return expected_; }
  ValueType expected() const { return expected_; }
  ValueType actual() const { return actual_; }
  // CorruptedValue's error, shared between copies; null for other kinds.
  const std::shared_ptr<const common::IoError>& io() const { return io_; }
  const std::string& message() const { return message_; }
  std::uint32_t version() const { return version_; }
  std::uint32_t max_version() const { return max_version_; }

  // The message, e.g. "Type Mismatch: Expected String but found U64".
  const char* what() const noexcept override { return display_.c_str(); }
  std::string display() const override { return display_; }
  // e.g. TypeMismatch { expected: String, actual: U64 }.
  std::string debug() const override;

  // The engine error of kind DeserializeError carrying a copy of this error.
  error::ScrivelError to_scrivel_error() const;

 private:
  explicit DeserializeError(Kind kind) : kind_(kind) {}
  DeserializeError& finish();

  Kind kind_;
  ValueType expected_ = ValueType::Null;  // UnsupportedType's type, TypeMismatch's expected
  ValueType actual_ = ValueType::Null;
  std::shared_ptr<const common::IoError> io_;
  std::string message_;
  std::uint32_t version_ = 0;
  std::uint32_t max_version_ = 0;
  std::string display_;
};

}  // namespace scrivel::schema::document
