// SSE4.1 variant. Processors of this tier have no FMA unit, yet the result
// must match the variants that fuse: each lane computes a·b + c exactly in
// double precision, rounds the sum to odd, and then rounds to float, which
// gives the correctly rounded fused result (53 ≥ 24 + 2 bits).
// Standard headers come before the target region so that no inline library
// code is compiled for SSE4.1.
#include <cstddef>

#include "src/base/simd_target.h"
#include "src/distance/kernels.h"

RUVONEX_TARGET_BEGIN("sse4.1,ssse3,sse3")
#include <smmintrin.h>

namespace ruvonex::distance::detail {
namespace {

// a·b + c for two float lanes widened to double; exact product, sum rounded
// to odd so that the final narrowing rounds once.
inline __m128d fma_round_odd(__m128d a, __m128d b, __m128d c) {
  const __m128d p = _mm_mul_pd(a, b);  // exact: 24 + 24 bits fit in 53
  const __m128d s = _mm_add_pd(p, c);
  // Error-free transformation: s + err == p + c exactly.
  const __m128d bb = _mm_sub_pd(s, p);
  const __m128d err =
      _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bb)), _mm_sub_pd(c, bb));
  const __m128i one = _mm_set1_epi64x(1);
  const __m128i bits = _mm_castpd_si128(s);
  const __m128d inexact = _mm_cmpneq_pd(err, _mm_setzero_pd());
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d finite =
      _mm_cmplt_pd(_mm_and_pd(s, abs_mask), _mm_set1_pd(__builtin_inf()));
  const __m128d even =
      _mm_castsi128_pd(_mm_cmpeq_epi64(_mm_and_si128(bits, one), _mm_setzero_si128()));
  const __m128d adjust = _mm_and_pd(_mm_and_pd(inexact, finite), even);
  // The exact value lies beyond s in the direction of err: away from zero when
  // s and err share a sign (bits + 1), towards zero otherwise (bits − 1).
  const __m128d opposite =
      _mm_xor_pd(_mm_cmplt_pd(s, _mm_setzero_pd()), _mm_cmplt_pd(err, _mm_setzero_pd()));
  const __m128i up = _mm_or_si128(bits, one);
  const __m128i down = _mm_sub_epi64(bits, one);
  const __m128d moved = _mm_blendv_pd(_mm_castsi128_pd(up), _mm_castsi128_pd(down), opposite);
  return _mm_blendv_pd(s, moved, adjust);
}

inline __m128 fma4(__m128 a, __m128 b, __m128 c) {
  const __m128d lo = fma_round_odd(_mm_cvtps_pd(a), _mm_cvtps_pd(b), _mm_cvtps_pd(c));
  const __m128d hi = fma_round_odd(_mm_cvtps_pd(_mm_movehl_ps(a, a)),
                                   _mm_cvtps_pd(_mm_movehl_ps(b, b)),
                                   _mm_cvtps_pd(_mm_movehl_ps(c, c)));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

inline float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(fma4(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

template <std::size_t K>
struct Pack {
  static constexpr std::size_t N = 4 * K;
  __m128 r[K];
  static Pack zero() {
    Pack p;
    for (std::size_t i = 0; i < K; ++i) p.r[i] = _mm_setzero_ps();
    return p;
  }
  static Pack load(const float* src) {
    Pack p;
    for (std::size_t i = 0; i < K; ++i) p.r[i] = _mm_loadu_ps(src + 4 * i);
    return p;
  }
  static Pack fma(Pack a, Pack b, Pack c) {
    for (std::size_t i = 0; i < K; ++i) c.r[i] = fma4(a.r[i], b.r[i], c.r[i]);
    return c;
  }
  static Pack sub(Pack a, Pack b) {
    for (std::size_t i = 0; i < K; ++i) a.r[i] = _mm_sub_ps(a.r[i], b.r[i]);
    return a;
  }
  static Pack add(Pack a, Pack b) {
    for (std::size_t i = 0; i < K; ++i) a.r[i] = _mm_add_ps(a.r[i], b.r[i]);
    return a;
  }
  static void store(float* out, Pack p) {
    for (std::size_t i = 0; i < K; ++i) _mm_storeu_ps(out + 4 * i, p.r[i]);
  }
};

#include "src/distance/kernel_body.h"

}  // namespace

float dot_sse41(const float* a, const float* b, std::size_t n) {
  return kernel<Pack<4>, Pack<2>, Pack<1>, false>(a, b, n);
}
float l2_sse41(const float* a, const float* b, std::size_t n) {
  return kernel<Pack<4>, Pack<2>, Pack<1>, true>(a, b, n);
}
void dot_x4_sse41(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x4<Pack<4>, Pack<2>, Pack<1>, false>(q, vs, n, out);
}
void l2_x4_sse41(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x4<Pack<4>, Pack<2>, Pack<1>, true>(q, vs, n, out);
}
void dot_x8_sse41(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x8<Pack<4>, Pack<2>, Pack<1>, false>(q, vs, n, out);
}
void l2_x8_sse41(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x8<Pack<4>, Pack<2>, Pack<1>, true>(q, vs, n, out);
}

}  // namespace ruvonex::distance::detail

RUVONEX_TARGET_END
