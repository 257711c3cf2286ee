// The error type of the storage engine.
//
// Every failure of a file operation or a format check is a RuvoError: its
// kind says what went wrong (the store maps it to its own error, keeping the
// text), message() is the exact text of the failure, and path() the file it
// concerns, when there is one. what() is the message followed by the path in
// parentheses.
#pragma once

#include <stdexcept>
#include <string>

#include "src/base/io_error.h"

namespace ruvonex::ruvo {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,     // the database lock is held elsewhere
  InvalidData,    // a file's content fails a format check
  UnexpectedEof,  // a read ended before the bytes it needed
  InvalidInput,   // an argument the storage engine cannot store
  Other,
};

class RuvoError : public std::runtime_error {
 public:
  RuvoError(ErrorKind kind, std::string message, std::string path = {});

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& path() const noexcept { return path_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string path_;
};

// The storage engine's form of a failed file call: for a failure the system
// reported, its text with the error number, "<strerror> (os error N)", and a
// kind derived from the number; otherwise the file layer's own text.
RuvoError io_error(const base::IoError& e);

// Text of a read that ended early.
inline constexpr const char* EOF_MESSAGE = "failed to fill whole buffer";

}  // namespace ruvonex::ruvo
