// Naming the calling thread for debuggers and `top -H`.
#pragma once

#include <cstddef>
#include <string_view>

namespace ruvonex::base {

// Linux keeps at most 15 characters of a thread name; longer names are cut
// to their first 15 rather than refused.
inline constexpr std::size_t MAX_THREAD_NAME_LEN = 15;

void set_current_thread_name(std::string_view name) noexcept;

}  // namespace ruvonex::base
