// A broken invariant or a caller's error (an index out of range, a key out
// of order, an exhausted arena): the operation stops with a fixed message.
// Malformed input never gets here; it is reported as IoError or ScrivelError.
#pragma once

#include <stdexcept>
#include <string>

namespace scrivel::common {

class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void panic(const std::string& message);

}  // namespace scrivel::common
