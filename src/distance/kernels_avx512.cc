// AVX-512 variant. Standard headers come before the target region so that no
// inline library code is compiled for the wider instruction set.
#include <cstddef>

#include "src/base/simd_target.h"
#include "src/distance/kernels.h"

// The region must open before immintrin.h and kernel_body.h, because the templates instantiated
// from the shared body need these instruction sets to use the intrinsics below.
RUVONEX_TARGET_BEGIN("avx512f,avx2,avx,fma,f16c,sse4.1,ssse3,sse3")
#include <immintrin.h>

namespace ruvonex::distance::detail {
namespace {

// Works in lane 0 of an SSE register and rounds once, as the packs' fma does. The trailing
// elements therefore come out the same whether tail_fma or the 8-lane pack in simd_body_x8 adds
// them.
inline float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// One 512-bit register, used from n = 16 upwards. Loads and stores are the unaligned forms, so
// callers' vectors need no particular alignment.
struct P16 {
  static constexpr std::size_t N = 16;
  __m512 v;
  static P16 zero() { return {_mm512_setzero_ps()}; }
  static P16 load(const float* p) { return {_mm512_loadu_ps(p)}; }
  // A separate multiply and add would round twice and could differ from the other variants in the
  // last bit.
  static P16 fma(P16 a, P16 b, P16 c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
  static P16 sub(P16 a, P16 b) { return {_mm512_sub_ps(a.v, b.v)}; }
  static P16 add(P16 a, P16 b) { return {_mm512_add_ps(a.v, b.v)}; }
  static void store(float* out, P16 p) { _mm512_storeu_ps(out, p.v); }
};

// Serves two roles: the chunk pack for n from 8 to 15, and the pack that holds one pair per lane
// in simd_body_x8, which asserts N == 8.
struct P8 {
  static constexpr std::size_t N = 8;
  __m256 v;
  static P8 zero() { return {_mm256_setzero_ps()}; }
  static P8 load(const float* p) { return {_mm256_loadu_ps(p)}; }
  static P8 fma(P8 a, P8 b, P8 c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
  static P8 sub(P8 a, P8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
  static P8 add(P8 a, P8 b) { return {_mm256_add_ps(a.v, b.v)}; }
  static void store(float* out, P8 p) { _mm256_storeu_ps(out, p.v); }
};

// Chunk pack for n from 4 to 7. With n = 7, one chunk covers four elements and three are left for
// the tail.
struct P4 {
  static constexpr std::size_t N = 4;
  __m128 v;
  static P4 zero() { return {_mm_setzero_ps()}; }
  static P4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  static P4 fma(P4 a, P4 b, P4 c) { return {_mm_fmadd_ps(a.v, b.v, c.v)}; }
  static P4 sub(P4 a, P4 b) { return {_mm_sub_ps(a.v, b.v)}; }
  static P4 add(P4 a, P4 b) { return {_mm_add_ps(a.v, b.v)}; }
  static void store(float* out, P4 p) { _mm_storeu_ps(out, p.v); }
};

#include "src/distance/kernel_body.h"

}  // namespace

// The last template argument picks the sum: false for products, true for squared differences. With
// n = 20, P16 takes 16 elements and fma1 the other 4.
float dot_avx512(const float* a, const float* b, std::size_t n) {
  return kernel<P16, P8, P4, false>(a, b, n);
}
float l2_avx512(const float* a, const float* b, std::size_t n) {
  return kernel<P16, P8, P4, true>(a, b, n);
}
void dot_x4_avx512(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x4<P16, P8, P4, false>(q, vs, n, out);
}
void l2_x4_avx512(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x4<P16, P8, P4, true>(q, vs, n, out);
}
void dot_x8_avx512(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x8<P16, P8, P4, false>(q, vs, n, out);
}
void l2_x8_avx512(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x8<P16, P8, P4, true>(q, vs, n, out);
}

}  // namespace ruvonex::distance::detail

RUVONEX_TARGET_END
