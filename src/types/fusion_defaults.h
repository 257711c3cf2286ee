// The rank constant of reciprocal rank fusion, shared by the store's
// dense-plus-sparse search and the hybrid text search: a hit at 1-based
// rank r of a ranking earns that ranking's weight / (DEFAULT_RRF_K + r).
// The hybrid search takes another constant from its caller; the
// dense-plus-sparse search always uses this one.
#pragma once

#include <cstdint>

namespace ruvonex::types {

inline constexpr std::uint64_t DEFAULT_RRF_K = 60;

}  // namespace ruvonex::types
