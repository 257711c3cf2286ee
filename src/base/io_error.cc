#include "src/base/io_error.h"

#include <cstring>

namespace ruvonex::base {

// what() is "<path>: <detail>", the form most callers show unchanged.
IoError::IoError(IoOp op, int err, std::string path)
    : std::runtime_error(path + ": " + std::strerror(err)),
      op_(op),
      problem_(IoProblem::System),
      code_(err),
      path_(std::move(path)),
      detail_(std::strerror(err)) {}

IoError::IoError(IoOp op, IoProblem problem, std::string detail, std::string path)
    : std::runtime_error(path + ": " + detail),
      op_(op),
      problem_(problem),
      code_(0),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

}  // namespace ruvonex::base
