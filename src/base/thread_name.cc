/*
 * Cuts the name to the limit and copies it, because pthread_setname_np needs a NUL-terminated
 * string.
 */
#include "src/base/thread_name.h"

#include <pthread.h>

#include <string>

namespace ruvonex::base {

void set_current_thread_name(std::string_view name) noexcept {
  const std::string cut(name.substr(0, MAX_THREAD_NAME_LEN));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace ruvonex::base
