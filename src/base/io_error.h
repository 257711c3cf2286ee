// The one error of the file layer, neutral about who called it.
//
// Each layer above catches it at its own edge and throws its own typed error
// with the text its users expect; the fields below are enough to build any
// of those texts.
#pragma once

#include <stdexcept>
#include <string>

namespace ruvonex::base {

// What the failed call was doing: a caller may word a failure of one step
// differently (e.g. a rename that failed after the data was safely written).
enum class IoOp { Open, Read, Write, Size, Sync, Map, Rename, Link, Remove, List };

// Why it failed: the system reported it, or the file layer found it (code() == 0).
enum class IoProblem {
  System,         // code() holds the errno value
  UnexpectedEof,  // a read ended before the bytes it needed
  InvalidInput,   // a length or size the call cannot serve
  Other,          // e.g. a write that made no progress
};

class IoError : public std::runtime_error {
 public:
  // The system's failure err on path; detail() is strerror(err).
  IoError(IoOp op, int err, std::string path);
  // A failure the system did not report; detail is its fixed text.
  IoError(IoOp op, IoProblem problem, std::string detail, std::string path);

  IoOp op() const noexcept { return op_; }
  IoProblem problem() const noexcept { return problem_; }
  int code() const noexcept { return code_; }  // errno, 0 unless System
  const std::string& path() const noexcept { return path_; }
  const std::string& detail() const noexcept { return detail_; }  // text without the path

 private:
  IoOp op_;
  IoProblem problem_;
  int code_;
  std::string path_;
  std::string detail_;
};

// Fixed texts of the failures the system does not report.
inline constexpr const char* SHORT_READ_TEXT = "failed to fill whole buffer";
inline constexpr const char* SHORT_WRITE_TEXT = "failed to write whole buffer";

}  // namespace ruvonex::base
