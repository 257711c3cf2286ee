/*
 * Checks the translation of file-layer errors through a table of inputs with the expected kind and
 * full what() text.
 */
#include "src/ruvo/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace ruvonex::ruvo {
namespace {

using base::IoError;
using base::IoOp;
using base::IoProblem;

// Covers system numbers with their own kind, one that falls back to Other, and the three
// non-system problems, whose text must gain no error number.
TEST(IoErrorTranslation, KeepsTheTextAndDerivesTheKind) {
  struct Case {
    IoError from;
    ErrorKind kind;
    std::string what;
  };
  // The expected strings include the system's wording and Linux error numbers. The short-read row
  // also ties base::SHORT_READ_TEXT to EOF_MESSAGE, since the two must read alike.
  const std::vector<Case> cases = {
      {IoError(IoOp::Open, ENOENT, "/d/db.ruvo"), ErrorKind::NotFound,
       "No such file or directory (os error 2) (/d/db.ruvo)"},
      {IoError(IoOp::Open, EACCES, "p"), ErrorKind::PermissionDenied,
       "Permission denied (os error 13) (p)"},
      {IoError(IoOp::Link, EEXIST, "p"), ErrorKind::AlreadyExists, "File exists (os error 17) (p)"},
      {IoError(IoOp::Write, ENOSPC, "p"), ErrorKind::Other,
       "No space left on device (os error 28) (p)"},
      {IoError(IoOp::Read, IoProblem::UnexpectedEof, base::SHORT_READ_TEXT, "p"),
       ErrorKind::UnexpectedEof, std::string(EOF_MESSAGE) + " (p)"},
      {IoError(IoOp::Size, IoProblem::InvalidInput, "file length too large", "p"),
       ErrorKind::InvalidInput, "file length too large (p)"},
      {IoError(IoOp::Write, IoProblem::Other, base::SHORT_WRITE_TEXT, "p"), ErrorKind::Other,
       "failed to write whole buffer (p)"},
  };
  for (const auto& c : cases) {
    const RuvoError e = io_error(c.from);
    // Streaming the expected text names the failing row, as all rows share these assertions.
    EXPECT_EQ(e.kind(), c.kind) << c.what;
    EXPECT_EQ(std::string(e.what()), c.what);
    EXPECT_EQ(e.path(), c.from.path()) << c.what;
  }
}

}  // namespace
}  // namespace ruvonex::ruvo
