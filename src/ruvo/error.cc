/*
 * Builds the storage engine's exception and translates file-layer failures into it, choosing a
 * kind from the error number or problem category and carrying the path along.
 */
#include "src/ruvo/error.h"

#include <cerrno>

namespace ruvonex::ruvo {
namespace {

std::string describe(const std::string& message, const std::string& path) {
  return path.empty() ? message : message + " (" + path + ")";
}

// Numbers without a case, such as ENOSPC, become Other; their text still carries the number.
ErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EWOULDBLOCK:
      return ErrorKind::WouldBlock;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace

// The base class is initialised before the members, so describe reads message and path before they
// are moved from.
RuvoError::RuvoError(ErrorKind kind, std::string message, std::string path)
    : std::runtime_error(describe(message, path)),
      kind_(kind),
      message_(std::move(message)),
      path_(std::move(path)) {}

RuvoError io_error(const base::IoError& e) {
  switch (e.problem()) {
    case base::IoProblem::System:
      // Only system failures get the number appended: ENOENT yields "No such file or directory (os
      // error 2)", and what() then adds the path.
      return RuvoError(kind_of(e.code()),
                       e.detail() + " (os error " + std::to_string(e.code()) + ")", e.path());
    case base::IoProblem::UnexpectedEof:
      return RuvoError(ErrorKind::UnexpectedEof, e.detail(), e.path());
    case base::IoProblem::InvalidInput:
      return RuvoError(ErrorKind::InvalidInput, e.detail(), e.path());
    case base::IoProblem::Other:
      break;
  }
  return RuvoError(ErrorKind::Other, e.detail(), e.path());
}

}  // namespace ruvonex::ruvo
