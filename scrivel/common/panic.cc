/*
 * Turns a failure message into a thrown Panic, which callers can catch.
 */
#include "scrivel/common/panic.h"

namespace scrivel::common {

void panic(const std::string& message) { throw Panic(message); }

}  // namespace scrivel::common
