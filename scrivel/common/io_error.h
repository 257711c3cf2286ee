// The engine's I/O error: a kind plus a message, thrown by every codec and
// file operation of the text engine. Higher layers wrap it into ScrivelError
// and keep its text.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ruvonex::base {
class IoError;
}  // namespace ruvonex::base

namespace scrivel::common {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's name as the debug text shows it ("InvalidData").
std::string_view io_error_kind_name(IoErrorKind kind);

class IoError : public std::exception {
 public:
  // An error of the engine's own, e.g. (InvalidData, "Reach end of buffer while reading VInt").
  IoError(IoErrorKind kind, std::string message);
  // (InvalidData, message): bytes that do not decode as their format says.
  static IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

  // An operating-system error from an errno value; the kind follows the code.
  static IoError from_errno(int code);
  // The file layer's error in the engine's terms: an OS error keeps its code,
  // the layer's own failures (short read, bad size, ...) keep their text.
  static IoError from_base(const ruvonex::base::IoError& error);

  IoErrorKind kind() const { return kind_; }
  // The bare message, without the "(os error N)" suffix of an OS error.
  const std::string& message() const { return message_; }
  std::optional<int> os_code() const { return os_code_; }

  // Display text: the message, or for an OS error "<message> (os error N)".
  const char* what() const noexcept override { return display_.c_str(); }
  // Structural text: Custom { kind: K, error: "msg" } or Os { code: N, kind: K, message: "msg" }.
  std::string debug() const;

 private:
  IoErrorKind kind_;
  std::string message_;
  std::optional<int> os_code_;
  std::string display_;
};

// The fixed errors the codecs share.
IoError unexpected_eof();  // UnexpectedEof, "failed to fill whole buffer"

}  // namespace scrivel::common
