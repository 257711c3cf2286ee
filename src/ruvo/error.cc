#include "src/ruvo/error.h"

#include <cerrno>
#include <cstring>

namespace ruvonex::ruvo {
namespace {

std::string describe(const std::string& message, const std::string& path) {
  return path.empty() ? message : message + " (" + path + ")";
}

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

RuvoError::RuvoError(ErrorKind kind, std::string message, std::string path)
    : std::runtime_error(describe(message, path)),
      kind_(kind),
      message_(std::move(message)),
      path_(std::move(path)) {}

RuvoError os_error(int err, const std::string& path) {
  return RuvoError(kind_of(err),
                   std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")",
                   path);
}

}  // namespace ruvonex::ruvo
