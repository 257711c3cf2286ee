// Distance kernels over 32-bit float vectors.
//
// Every kernel is dispatched at its first call to the widest variant the
// processor supports (AVX-512, AVX2, SSE4.1, portable) and keeps that choice
// for the life of the process. All variants sum in the same fixed order, so a
// kernel gives the same bits on every processor.
//
// Both operands have the same length; callers guarantee it. Kernels allocate
// nothing, take no lock and never fail.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ruvonex::distance {

// Σ a[i]·b[i].
float dot_product(const float* a, const float* b, std::size_t n);
// Σ (a[i] − b[i])².
float l2_distance_squared(const float* a, const float* b, std::size_t n);
// out[j] = dot_product(q, v[j], n) and l2_distance_squared(q, v[j], n) for
// j < 4, bit for bit; the four run interleaved, faster than four calls.
void dot_product_x4(const float* q, const float* const* v, std::size_t n, float* out);
void l2_distance_squared_x4(const float* q, const float* const* v, std::size_t n, float* out);
// The same for j < 8, with the lane sums of the eight run side by side.
void dot_product_x8(const float* q, const float* const* v, std::size_t n, float* out);
void l2_distance_squared_x8(const float* q, const float* const* v, std::size_t n, float* out);
// dot_product(v, v), bit for bit.
float norm_squared(const float* v, std::size_t n);
// 1 − a·b / (|a|·|b|); NaN when either vector has zero norm.
float cosine_distance(const float* a, const float* b, std::size_t n);
// As cosine_distance, with a_norm = √norm_squared(a) supplied by the caller.
float cosine_distance_precomputed(const float* a, const float* b, std::size_t n, float a_norm);

// The cosine distances from their dot products, for callers that keep
// dot_product(v, v) of stored vectors: bit for bit what the functions above
// return for the same operands. Inline, as the search loops call them once
// per scored node.
inline float cosine_from_dots(float dot, float a_self_dot, float b_self_dot) {
  if (a_self_dot == 0.0f || b_self_dot == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  return 1.0f - dot / (std::sqrt(a_self_dot) * std::sqrt(b_self_dot));
}
inline float cosine_precomputed_from_dots(float dot, float a_norm, float b_self_dot) {
  if (a_norm == 0.0f || b_self_dot == 0.0f) return std::numeric_limits<float>::quiet_NaN();
  return 1.0f - dot / (a_norm * std::sqrt(b_self_dot));
}
// out[j] = cosine_precomputed_from_dots(dots[j], a_norm, b_self_dots[j])
// for j < n, n a multiple of four. Four lanes at a time where SSE2 is at
// hand: square root, product, quotient and difference are correctly rounded
// in every lane as in the scalar form, so each result has its bits, without
// a scalar square root and division per pair.
inline void cosines_precomputed_from_dots(const float* dots, float a_norm, const float* b_self_dots,
                                          std::size_t n, float* out) {
#if defined(__SSE2__)
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 norm = _mm_set1_ps(a_norm);
  const __m128 zero = _mm_setzero_ps();
  const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  const __m128 norm_zero = _mm_cmpeq_ps(norm, zero);
  for (std::size_t j = 0; j < n; j += 4) {
    const __m128 self_dot = _mm_loadu_ps(b_self_dots + j);
    const __m128 distance =
        _mm_sub_ps(one, _mm_div_ps(_mm_loadu_ps(dots + j), _mm_mul_ps(norm, _mm_sqrt_ps(self_dot))));
    const __m128 undefined = _mm_or_ps(norm_zero, _mm_cmpeq_ps(self_dot, zero));
    _mm_storeu_ps(out + j, _mm_or_ps(_mm_andnot_ps(undefined, distance), _mm_and_ps(undefined, nan)));
  }
#else
  for (std::size_t j = 0; j < n; ++j) out[j] = cosine_precomputed_from_dots(dots[j], a_norm, b_self_dots[j]);
#endif
}

// The instruction-set variants of the kernels, widest first.
enum class KernelVariant { Avx512, Avx2, Sse41, Portable };

using KernelFn = float (*)(const float*, const float*, std::size_t);
// Several kernels against one query: q, the others, their length, the results.
using KernelX4Fn = void (*)(const float*, const float* const*, std::size_t, float*);

struct KernelSet {
  KernelFn dot_product;
  KernelFn l2_distance_squared;
  KernelX4Fn dot_product_x4;
  KernelX4Fn l2_distance_squared_x4;
  KernelX4Fn dot_product_x8;
  KernelX4Fn l2_distance_squared_x8;
};

// Whether this processor (and its operating system) can run the variant.
bool variant_supported(KernelVariant variant);
// The widest supported variant: the one the dispatched kernels use.
KernelVariant selected_variant();
// The kernels of one variant, for tests and benchmarks that compare variants.
// The caller must check variant_supported first.
KernelSet kernels_for(KernelVariant variant);

}  // namespace ruvonex::distance
