// The per-variant kernel entry points behind the dispatch in distance.cc.
#pragma once

#include <cstddef>

namespace ruvonex::distance::detail {

float dot_portable(const float* a, const float* b, std::size_t n);
float l2_portable(const float* a, const float* b, std::size_t n);
float dot_sse41(const float* a, const float* b, std::size_t n);
float l2_sse41(const float* a, const float* b, std::size_t n);
float dot_avx2(const float* a, const float* b, std::size_t n);
float l2_avx2(const float* a, const float* b, std::size_t n);
float dot_avx512(const float* a, const float* b, std::size_t n);
float l2_avx512(const float* a, const float* b, std::size_t n);

}  // namespace ruvonex::distance::detail
