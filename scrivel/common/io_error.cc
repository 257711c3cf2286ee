/*
 * Builds the engine's I/O errors and their two texts, one for display and one structural. An error
 * may start from an errno value, from the file layer or from a kind and message, and only the
 * errno path stores an OS code. Whether that code is present decides which form debug() prints.
 */
#include "scrivel/common/io_error.h"

#include <cerrno>
#include <cstring>

#include "scrivel/common/debug_text.h"
#include "src/base/io_error.h"

namespace scrivel::common {
namespace {

// Several codes can share a kind, as EACCES and EPERM do, so the kind alone does not tell the
// code.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

// display_ copies the member, because the parameter has been moved from by then; this needs
// message_ to be declared before display_.
IoError::IoError(IoErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)), display_(message_) {}

IoError IoError::from_errno(int code) {
  IoError error(kind_of_errno(code), std::strerror(code));
  error.os_code_ = code;
  error.display_ = error.message_ + " (os error " + std::to_string(code) + ")";
  return error;
}

IoError IoError::from_base(const ruvonex::base::IoError& error) {
  switch (error.problem()) {
    // The text is made afresh from the code here, and error.detail() is not used.
    case ruvonex::base::IoProblem::System: return from_errno(error.code());
    case ruvonex::base::IoProblem::UnexpectedEof: return IoError(IoErrorKind::UnexpectedEof, error.detail());
    case ruvonex::base::IoProblem::InvalidInput: return IoError(IoErrorKind::InvalidInput, error.detail());
    // Leaves the switch to share the return below with a value outside the listed cases.
    case ruvonex::base::IoProblem::Other: break;
  }
  return IoError(IoErrorKind::Other, error.detail());
}

std::string IoError::debug() const {
  const std::string kind(io_error_kind_name(kind_));
  if (os_code_) {
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + kind +
           ", message: " + debug_quoted(message_) + " }";
  }
  return "Custom { kind: " + kind + ", error: " + debug_quoted(message_) + " }";
}

IoError unexpected_eof() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace scrivel::common
