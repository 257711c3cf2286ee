// AVX-512 form of the sixteen-pair kernels. Standard headers come before the
// target region so that no inline library code is built for the wider set.
#include <cstddef>

#include "src/base/simd_target.h"
#include "src/distance/block16.h"
#include "src/distance/distance.h"

RUVONEX_TARGET_BEGIN("avx512f,avx2,avx,fma,f16c,sse4.1,ssse3,sse3")
#include <immintrin.h>

// gcc 12 takes the unused pass-through operand that its shuffle intrinsics
// hand to the masked builtins for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace ruvonex::distance::detail {
namespace {

// The single AVX-512 kernel's operations, per pair: sixteen-float chunks go
// round-robin to four accumulators, leftover chunks to the first, and the
// accumulators combine as ((acc0 + acc1) + acc2) + acc3. Then the sixteen
// lanes add in lane order and the trailing elements fold in one at a time
// with a fused multiply-add. Here the lane sums and the tail run across the
// sixteen pairs after a transpose, one register lane per pair, so that every
// lane does exactly the single kernel's operations in its order.

template <bool kL2>
inline __m512 step(__m512 acc, const float* q, const float* v) {
  const __m512 a = _mm512_loadu_ps(q);
  const __m512 b = _mm512_loadu_ps(v);
  if constexpr (kL2) {
    const __m512 d = _mm512_sub_ps(a, b);
    return _mm512_fmadd_ps(d, d, acc);
  } else {
    return _mm512_fmadd_ps(a, b, acc);
  }
}

// `Chunks` fixes the chunk count at compile time (0: `chunks` says it), so
// that for short vectors the loops unroll and the query stays in registers
// across the sixteen vectors.
template <bool kL2, std::size_t Chunks>
inline __m512 combined_lanes(const float* q, const float* v, std::size_t runtime_chunks) {
  const std::size_t chunks = Chunks != 0 ? Chunks : runtime_chunks;
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    acc0 = step<kL2>(acc0, q + 16 * c, v + 16 * c);
    acc1 = step<kL2>(acc1, q + 16 * (c + 1), v + 16 * (c + 1));
    acc2 = step<kL2>(acc2, q + 16 * (c + 2), v + 16 * (c + 2));
    acc3 = step<kL2>(acc3, q + 16 * (c + 3), v + 16 * (c + 3));
  }
  for (; c < chunks; ++c) acc0 = step<kL2>(acc0, q + 16 * c, v + 16 * c);
  return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), acc2), acc3);
}

// Four registers (a, b, c, d) transposed within each 128-bit block: element
// r of block L of the e-th result is element e of block L of the r-th input.
inline void transpose_blocks_4x4(__m512& a, __m512& b, __m512& c, __m512& d) {
  const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpackhi_ps(a, b);
  const __m512 t2 = _mm512_unpacklo_ps(c, d), t3 = _mm512_unpackhi_ps(c, d);
  a = _mm512_shuffle_ps(t0, t2, 0x44);
  b = _mm512_shuffle_ps(t0, t2, 0xEE);
  c = _mm512_shuffle_ps(t1, t3, 0x44);
  d = _mm512_shuffle_ps(t1, t3, 0xEE);
}

// r[i] element j becomes r[j] element i.
inline void transpose_16x16(__m512* r) {
  // Rows 4g..4g+3: afterwards r[4g + e] holds, in block L, element 4L + e
  // of those four rows.
  for (int g = 0; g < 4; ++g) transpose_blocks_4x4(r[4 * g], r[4 * g + 1], r[4 * g + 2], r[4 * g + 3]);
  // Then the blocks: output 4L + e takes block L of r[e], r[4 + e],
  // r[8 + e] and r[12 + e], in that order.
  for (int e = 0; e < 4; ++e) {
    const __m512 a = r[e], b = r[4 + e], c = r[8 + e], d = r[12 + e];
    const __m512 v0 = _mm512_shuffle_f32x4(a, b, 0x88), v1 = _mm512_shuffle_f32x4(c, d, 0x88);
    const __m512 v2 = _mm512_shuffle_f32x4(a, b, 0xDD), v3 = _mm512_shuffle_f32x4(c, d, 0xDD);
    r[e] = _mm512_shuffle_f32x4(v0, v1, 0x88);
    r[8 + e] = _mm512_shuffle_f32x4(v0, v1, 0xDD);
    r[4 + e] = _mm512_shuffle_f32x4(v2, v3, 0x88);
    r[12 + e] = _mm512_shuffle_f32x4(v2, v3, 0xDD);
  }
}

template <bool kL2>
inline __m512 fold(__m512 total, float q, __m512 v) {
  const __m512 a = _mm512_set1_ps(q);
  if constexpr (kL2) {
    const __m512 d = _mm512_sub_ps(a, v);
    return _mm512_fmadd_ps(d, d, total);
  } else {
    return _mm512_fmadd_ps(a, v, total);
  }
}

template <bool kL2, std::size_t Chunks>
void x16_chunks(const float* q, const float* const* v, std::size_t n, float* out);

template <bool kL2>
void x16(const float* q, const float* const* v, std::size_t n, float* out) {
  switch (n / 16) {
    case 1: return x16_chunks<kL2, 1>(q, v, n, out);
    case 2: return x16_chunks<kL2, 2>(q, v, n, out);
    case 3: return x16_chunks<kL2, 3>(q, v, n, out);
    case 4: return x16_chunks<kL2, 4>(q, v, n, out);
    case 5: return x16_chunks<kL2, 5>(q, v, n, out);
    case 6: return x16_chunks<kL2, 6>(q, v, n, out);
    case 7: return x16_chunks<kL2, 7>(q, v, n, out);
    case 8: return x16_chunks<kL2, 8>(q, v, n, out);
    default: return x16_chunks<kL2, 0>(q, v, n, out);
  }
}

template <bool kL2, std::size_t Chunks>
void x16_chunks(const float* q, const float* const* v, std::size_t n, float* out) {
  if (n < 16) {
    // Shorter vectors take the narrower packs of the eight-pair kernels.
    if constexpr (kL2) {
      l2_distance_squared_x8(q, v, n, out);
      l2_distance_squared_x8(q, v + 8, n, out + 8);
    } else {
      dot_product_x8(q, v, n, out);
      dot_product_x8(q, v + 8, n, out + 8);
    }
    return;
  }
  const std::size_t chunks = n / 16;
  const std::size_t done = chunks * 16;
  __m512 r[16];
  for (int j = 0; j < 16; ++j) r[j] = combined_lanes<kL2, Chunks>(q, v[j], chunks);
  transpose_16x16(r);
  __m512 total = r[0];
  for (int i = 1; i < 16; ++i) total = _mm512_add_ps(total, r[i]);
  const std::size_t tail = n - done;
  if (tail != 0 && tail <= 4) {
    // The last four elements of each vector, one column per element.
    __m512 c[4];
    for (int g = 0; g < 4; ++g) {
      __m512 x = _mm512_zextps128_ps512(_mm_loadu_ps(v[g] + n - 4));
      x = _mm512_insertf32x4(x, _mm_loadu_ps(v[4 + g] + n - 4), 1);
      x = _mm512_insertf32x4(x, _mm_loadu_ps(v[8 + g] + n - 4), 2);
      c[g] = _mm512_insertf32x4(x, _mm_loadu_ps(v[12 + g] + n - 4), 3);
    }
    transpose_blocks_4x4(c[0], c[1], c[2], c[3]);
    for (std::size_t i = done; i < n; ++i) total = fold<kL2>(total, q[i], c[i - (n - 4)]);
  } else if (tail != 0) {
    // The last sixteen elements of each vector, one column per element.
    __m512 c[16];
    for (int j = 0; j < 16; ++j) c[j] = _mm512_loadu_ps(v[j] + n - 16);
    transpose_16x16(c);
    for (std::size_t i = done; i < n; ++i) total = fold<kL2>(total, q[i], c[i - (n - 16)]);
  }
  _mm512_storeu_ps(out, total);
}

}  // namespace

void dot_x16_avx512(const float* q, const float* const* v, std::size_t n, float* out) {
  x16<false>(q, v, n, out);
}

void l2_x16_avx512(const float* q, const float* const* v, std::size_t n, float* out) {
  x16<true>(q, v, n, out);
}

}  // namespace ruvonex::distance::detail

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

RUVONEX_TARGET_END
