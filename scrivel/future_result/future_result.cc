/*
 * The throw is a plain function, shared by wait() of every FutureResult<T>.
 */
#include "scrivel/future_result/future_result.h"

namespace scrivel::future_result::detail {

void throw_dropped(const char* message) { throw ScrivelError::system_error(message); }

}  // namespace scrivel::future_result::detail
