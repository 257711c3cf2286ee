/*
 * Builds the engine's error values and renders their texts. The factories make a ScrivelError of
 * one kind, store the payload that kind needs, and end in finish(), which writes the display text
 * from it. The kind decides which payload member may be read: finish(), debug() and source()
 * switch on it and dereference cause_, io_ or corruption_ without a check. That holds because the
 * factories reject null pointers first. what() returns the text prepared by finish(), while
 * debug() builds its text anew at each call.
 */
#include "scrivel/error/error.h"

#include <stdexcept>

#include "scrivel/common/debug_text.h"

namespace scrivel::error {

using common::debug_quoted;

std::string DataCorruption::debug() const {
  std::string out = "Data corruption";
  if (filepath) out += " (in file `" + debug_quoted(filepath->string()) + "`)";
  // The closing period belongs to this text, so finish() and debug() add none: the comment x
  // without a path gives "Data corruption: x."
  out += ": " + comment + ".";
  return out;
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::AggregationError: return "AggregationError";
    case ErrorKind::OpenDirectoryError: return "OpenDirectoryError";
    case ErrorKind::OpenReadError: return "OpenReadError";
    case ErrorKind::OpenWriteError: return "OpenWriteError";
    case ErrorKind::IndexAlreadyExists: return "IndexAlreadyExists";
    case ErrorKind::LockFailure: return "LockFailure";
    case ErrorKind::IoError: return "IoError";
    case ErrorKind::DataCorruption: return "DataCorruption";
    case ErrorKind::Poisoned: return "Poisoned";
    case ErrorKind::FieldNotFound: return "FieldNotFound";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::ErrorInThread: return "ErrorInThread";
    case ErrorKind::IndexBuilderMissingArgument: return "IndexBuilderMissingArgument";
    case ErrorKind::SchemaError: return "SchemaError";
    case ErrorKind::SystemError: return "SystemError";
    case ErrorKind::IncompatibleIndex: return "IncompatibleIndex";
    case ErrorKind::InternalError: return "InternalError";
    case ErrorKind::DeserializeError: return "DeserializeError";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number above 17.
  return "InternalError";
}

namespace {

// Rejects a null cause while the error is being built, so the later cause_-> calls in finish(),
// debug() and source() need no test.
ScrivelError::CausePtr require(ScrivelError::CausePtr cause) {
  if (!cause) throw std::invalid_argument("ScrivelError: missing cause");
  return cause;
}

}  // namespace

// The payload has to be in place before finish() runs. A null error throws std::invalid_argument,
// not a ScrivelError, so a handler for ScrivelError alone does not catch it.
#define SCRIVEL_CAUSE_VARIANT(fn, Kind)                  \
  ScrivelError ScrivelError::fn(CausePtr error) {        \
    ScrivelError e(ErrorKind::Kind);                     \
    e.cause_ = require(std::move(error));                \
    return e.finish();                                   \
  }
SCRIVEL_CAUSE_VARIANT(aggregation_error, AggregationError)
SCRIVEL_CAUSE_VARIANT(open_directory_error, OpenDirectoryError)
SCRIVEL_CAUSE_VARIANT(open_read_error, OpenReadError)
SCRIVEL_CAUSE_VARIANT(open_write_error, OpenWriteError)
SCRIVEL_CAUSE_VARIANT(incompatible_index, IncompatibleIndex)
SCRIVEL_CAUSE_VARIANT(deserialize_error, DeserializeError)
#undef SCRIVEL_CAUSE_VARIANT

#define SCRIVEL_TEXT_VARIANT(fn, Kind)                   \
  ScrivelError ScrivelError::fn(std::string text) {      \
    ScrivelError e(ErrorKind::Kind);                     \
    e.text_ = std::move(text);                           \
    return e.finish();                                   \
  }
SCRIVEL_TEXT_VARIANT(field_not_found, FieldNotFound)
SCRIVEL_TEXT_VARIANT(invalid_argument, InvalidArgument)
SCRIVEL_TEXT_VARIANT(error_in_thread, ErrorInThread)
SCRIVEL_TEXT_VARIANT(schema_error, SchemaError)
SCRIVEL_TEXT_VARIANT(system_error, SystemError)
SCRIVEL_TEXT_VARIANT(internal_error, InternalError)
#undef SCRIVEL_TEXT_VARIANT

ScrivelError ScrivelError::lock_failure(CausePtr lock_error, std::optional<std::string> message) {
  ScrivelError e(ErrorKind::LockFailure);
  e.cause_ = require(std::move(lock_error));
  e.lock_message_ = std::move(message);
  return e.finish();
}

ScrivelError ScrivelError::index_already_exists() { return ScrivelError(ErrorKind::IndexAlreadyExists).finish(); }
ScrivelError ScrivelError::poisoned() { return ScrivelError(ErrorKind::Poisoned).finish(); }

ScrivelError ScrivelError::io_error(common::IoError error) {
  return io_error(std::make_shared<const common::IoError>(std::move(error)));
}

ScrivelError ScrivelError::io_error(std::shared_ptr<const common::IoError> error) {
  if (!error) throw std::invalid_argument("ScrivelError: missing I/O error");
  ScrivelError e(ErrorKind::IoError);
  e.io_ = std::move(error);
  return e.finish();
}

ScrivelError ScrivelError::json_error(const common::JsonReadError& error) { return io_error(error.to_io_error()); }

ScrivelError ScrivelError::data_corruption(DataCorruption corruption) {
  ScrivelError e(ErrorKind::DataCorruption);
  e.corruption_ = std::move(corruption);
  return e.finish();
}

ScrivelError ScrivelError::index_builder_missing_argument(const char* argument_name) {
  ScrivelError e(ErrorKind::IndexBuilderMissingArgument);
  // The name is copied into text_, so the caller's buffer need not outlive the error; it must be a
  // non-null C string.
  e.text_ = argument_name;
  return e.finish();
}

ScrivelError::CausePtr ScrivelError::source() const {
  switch (kind_) {
    case ErrorKind::OpenDirectoryError:
    case ErrorKind::OpenReadError:
    case ErrorKind::OpenWriteError: return cause_;
    // The aggregation error's text already is this error's whole display text, so the chain skips
    // it and goes on with what lies beneath, which may be null.
    case ErrorKind::AggregationError: return cause_->source();
    // Lock failures, incompatible indexes and deserialize errors do hold a cause but do not report
    // it as a source; it is reached through cause() or cause_as().
    default: return nullptr;
  }
}

// Computes display_ once, so that what() can be noexcept and hand out a pointer into the object.
// The text is not refreshed if a payload member changes later. The returned reference names the
// factory's local, and returning it by value copies the error before that local is gone.
ScrivelError& ScrivelError::finish() {
  switch (kind_) {
    case ErrorKind::AggregationError: display_ = cause_->display(); break;
    case ErrorKind::OpenDirectoryError:
      display_ = "Failed to open the directory: '" + cause_->debug() + "'";
      break;
    case ErrorKind::OpenReadError: display_ = "Failed to open file for read: '" + cause_->debug() + "'"; break;
    case ErrorKind::OpenWriteError: display_ = "Failed to open file for write: '" + cause_->debug() + "'"; break;
    case ErrorKind::IndexAlreadyExists: display_ = "Index already exists"; break;
    case ErrorKind::LockFailure:
      // debug_option shows a missing message as None and the message held as Some("held").
      display_ = "Failed to acquire Lockfile: " + cause_->debug() + ". " + common::debug_option(lock_message_);
      break;
    case ErrorKind::IoError: display_ = std::string("An IO error occurred: '") + io_->what() + "'"; break;
    case ErrorKind::DataCorruption: display_ = "Data corrupted: '" + corruption_->debug() + "'"; break;
    case ErrorKind::Poisoned: display_ = "A thread holding the locked panicked and poisoned the lock"; break;
    case ErrorKind::FieldNotFound: display_ = "The field does not exist: '" + text_ + "'"; break;
    case ErrorKind::InvalidArgument: display_ = "An invalid argument was passed: '" + text_ + "'"; break;
    case ErrorKind::ErrorInThread: display_ = "An error occurred in a thread: '" + text_ + "'"; break;
    case ErrorKind::IndexBuilderMissingArgument:
      display_ = "Missing required index builder argument when open/create index: '" + text_ + "'";
      break;
    case ErrorKind::SchemaError: display_ = "Schema error: '" + text_ + "'"; break;
    case ErrorKind::SystemError: display_ = "System error.'" + text_ + "'"; break;
    // Shows the cause's debug text bare, while DeserializeError below puts its display text behind
    // a prefix.
    case ErrorKind::IncompatibleIndex: display_ = cause_->debug(); break;
    case ErrorKind::InternalError: display_ = "Internal error: '" + text_ + "'"; break;
    case ErrorKind::DeserializeError: display_ = "Deserialize error: " + cause_->display(); break;
  }
  return *this;
}

// Text payloads are quoted and escaped here but raw in what(): for an argument with a line break,
// what() holds the real break and debug() shows a backslash and n.
std::string ScrivelError::debug() const {
  const std::string name(error_kind_name(kind_));
  switch (kind_) {
    case ErrorKind::IndexAlreadyExists:
    case ErrorKind::Poisoned: return name;
    case ErrorKind::LockFailure:
      return name + "(" + cause_->debug() + ", " + common::debug_option(lock_message_) + ")";
    case ErrorKind::IoError: return name + "(" + io_->debug() + ")";
    case ErrorKind::DataCorruption: return name + "(" + corruption_->debug() + ")";
    case ErrorKind::AggregationError:
    case ErrorKind::OpenDirectoryError:
    case ErrorKind::OpenReadError:
    case ErrorKind::OpenWriteError:
    case ErrorKind::IncompatibleIndex:
    case ErrorKind::DeserializeError: return name + "(" + cause_->debug() + ")";
    // Takes the kinds whose payload is text_. A new kind with another payload needs its own case,
    // or it would print an empty string in quotes.
    default: return name + "(" + debug_quoted(text_) + ")";
  }
}

}  // namespace scrivel::error
