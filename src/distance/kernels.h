// The per-variant kernel entry points behind the dispatch in distance.cc.
#pragma once

#include <cstddef>

namespace ruvonex::distance::detail {

// Returns the sum of a[i]·b[i] over n floats. The lane count follows from n and not from the
// instruction set: 16 lanes from n = 16, 8 from 8, 4 from 4, plain scalar code below that. With n
// = 0 the result is -0.0f, which compares equal to zero.
float dot_portable(const float* a, const float* b, std::size_t n);
// Sum of squared differences; no square root is taken.
float l2_portable(const float* a, const float* b, std::size_t n);
// Reads n floats from q and from each of vs[0..3], then writes out[0..3] in the same order.
void dot_x4_portable(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x4_portable(const float* q, const float* const* vs, std::size_t n, float* out);
// As the x4 form, but vs and out must hold eight entries.
void dot_x8_portable(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x8_portable(const float* q, const float* const* vs, std::size_t n, float* out);
float dot_sse41(const float* a, const float* b, std::size_t n);
float l2_sse41(const float* a, const float* b, std::size_t n);
void dot_x4_sse41(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x4_sse41(const float* q, const float* const* vs, std::size_t n, float* out);
void dot_x8_sse41(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x8_sse41(const float* q, const float* const* vs, std::size_t n, float* out);
float dot_avx2(const float* a, const float* b, std::size_t n);
float l2_avx2(const float* a, const float* b, std::size_t n);
void dot_x4_avx2(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x4_avx2(const float* q, const float* const* vs, std::size_t n, float* out);
void dot_x8_avx2(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x8_avx2(const float* q, const float* const* vs, std::size_t n, float* out);
// The AVX-512 functions may run only on a processor that has the instruction sets named in
// kernels_avx512.cc.
float dot_avx512(const float* a, const float* b, std::size_t n);
float l2_avx512(const float* a, const float* b, std::size_t n);
void dot_x4_avx512(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x4_avx512(const float* q, const float* const* vs, std::size_t n, float* out);
void dot_x8_avx512(const float* q, const float* const* vs, std::size_t n, float* out);
void l2_x8_avx512(const float* q, const float* const* vs, std::size_t n, float* out);

}  // namespace ruvonex::distance::detail
