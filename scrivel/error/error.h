// ScrivelError: the one error type of the text engine. Every fallible engine
// operation throws it; lower errors (I/O, JSON, directory, document decoding)
// are converted into it with their text kept.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivel/common/io_error.h"
#include "scrivel/common/json_reader.h"

namespace scrivel::error {

// A structure that contradicts itself or its header.
struct DataCorruption {
  std::optional<std::filesystem::path> filepath;  // the damaged file, when known
  std::string comment;                            // what is wrong

  DataCorruption(std::filesystem::path path, std::string comment_text)
      : filepath(std::move(path)), comment(std::move(comment_text)) {}
  static DataCorruption comment_only(std::string comment_text) {
    return DataCorruption(std::nullopt, std::move(comment_text));
  }

  // "Data corruption (in file `"<path>"`): <comment>."; without a path the
  // parenthesis is left out.
  std::string debug() const;

 private:
  DataCorruption(std::nullopt_t, std::string comment_text) : comment(std::move(comment_text)) {}
};

// The payload of variants whose type belongs to a higher layer of the engine
// (directory, lock, incompatibility, aggregation and document decoding
// errors). That layer derives its error from this; ScrivelError shows it
// through these texts and the layer gets it back with ScrivelError::cause_as.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // The underlying error, when there is one.
  virtual std::shared_ptr<const ErrorCause> source() const { return nullptr; }
};

// Numbered as stored and reported; the order is fixed.
enum class ErrorKind : std::uint8_t {
  AggregationError = 0,
  OpenDirectoryError = 1,
  OpenReadError = 2,
  OpenWriteError = 3,
  IndexAlreadyExists = 4,
  LockFailure = 5,
  IoError = 6,
  DataCorruption = 7,
  Poisoned = 8,
  FieldNotFound = 9,
  InvalidArgument = 10,
  ErrorInThread = 11,
  IndexBuilderMissingArgument = 12,
  SchemaError = 13,
  SystemError = 14,
  IncompatibleIndex = 15,
  InternalError = 16,
  DeserializeError = 17,
};

std::string_view error_kind_name(ErrorKind kind);

class ScrivelError : public std::exception {
 public:
  using CausePtr = std::shared_ptr<const ErrorCause>;

  // Variants carrying another layer's error.
  static ScrivelError aggregation_error(CausePtr error);
  static ScrivelError open_directory_error(CausePtr error);
  static ScrivelError open_read_error(CausePtr error);
  static ScrivelError open_write_error(CausePtr error);
  static ScrivelError lock_failure(CausePtr lock_error, std::optional<std::string> message);
  static ScrivelError incompatible_index(CausePtr incompatibility);
  static ScrivelError deserialize_error(CausePtr error);

  static ScrivelError index_already_exists();
  static ScrivelError poisoned();
  static ScrivelError io_error(common::IoError error);
  static ScrivelError io_error(std::shared_ptr<const common::IoError> error);
  // A JSON reader failure as its I/O error: UnexpectedEof for an end of
  // input, InvalidData otherwise, the reader's text kept.
  static ScrivelError json_error(const common::JsonReadError& error);
  static ScrivelError data_corruption(DataCorruption corruption);

  static ScrivelError field_not_found(std::string field_name);
  static ScrivelError invalid_argument(std::string text);
  static ScrivelError error_in_thread(std::string text);
  static ScrivelError index_builder_missing_argument(const char* argument_name);
  static ScrivelError schema_error(std::string text);
  static ScrivelError system_error(std::string text);
  static ScrivelError internal_error(std::string text);

  ErrorKind kind() const { return kind_; }

  // The string payload (field name, argument text, ...); empty for others.
  const std::string& text() const { return text_; }
  // LockFailure's optional message.
  const std::optional<std::string>& lock_message() const { return lock_message_; }
  // IoError's error; copies of this error share it. Null for other kinds.
  const std::shared_ptr<const common::IoError>& io() const { return io_; }
  // DataCorruption's record; null for other kinds.
  const DataCorruption* corruption() const { return corruption_ ? &*corruption_ : nullptr; }
  // The higher layer's error of the variants that carry one; null otherwise.
  const CausePtr& cause() const { return cause_; }
  template <typename T>
  const T* cause_as() const {
    return dynamic_cast<const T*>(cause_.get());
  }

  // The underlying cause: the wrapped error of the three open errors, the
  // aggregation error's own source; none otherwise.
  CausePtr source() const;

  // Display text, e.g. "System error.'boom'".
  const char* what() const noexcept override { return display_.c_str(); }
  // Variant name with the payload's debug text in parentheses.
  std::string debug() const;

 private:
  explicit ScrivelError(ErrorKind kind) : kind_(kind) {}
  ScrivelError& finish();

  ErrorKind kind_;
  std::string text_;
  std::optional<std::string> lock_message_;
  std::shared_ptr<const common::IoError> io_;
  std::optional<DataCorruption> corruption_;
  CausePtr cause_;
  std::string display_;
};

// Runs f, turning the engine's I/O errors (codecs, files) into ScrivelError
// IoError with their text kept; every other exception passes through.
template <typename F>
auto io_errors_as_scrivel_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const common::IoError& e) {
    throw ScrivelError::io_error(e);
  }
}

}  // namespace scrivel::error
