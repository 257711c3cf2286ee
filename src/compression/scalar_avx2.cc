// The AVX2 integer dot product of SQ8 codes. Standard headers come before the
// target region so that no inline library code is compiled for AVX2.
#include <cstddef>
#include <cstdint>

#include "src/base/simd_target.h"
#include "src/compression/scalar.h"

RUVONEX_TARGET_BEGIN("avx2,avx")
#include <immintrin.h>

namespace ruvonex::compression {

std::uint32_t ScalarParams::int_dot_product_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                 std::size_t n) {
  __m256i lanes = _mm256_setzero_si256();
  std::size_t i = 0;
  auto step16 = [&](std::size_t at) {
    const __m256i wa = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)));
    const __m256i wb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
    return _mm256_madd_epi16(wa, wb);  // codes ≤ 255: products and pair sums fit 32 bits
  };
  for (; i + 32 <= n; i += 32) {
    lanes = _mm256_add_epi32(lanes, _mm256_add_epi32(step16(i), step16(i + 16)));
  }
  if (i + 16 <= n) {
    lanes = _mm256_add_epi32(lanes, step16(i));
    i += 16;
  }
  alignas(32) std::uint32_t parts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(parts), lanes);
  std::uint32_t sum = 0;
  for (std::uint32_t p : parts) sum += p;
  for (; i < n; ++i) sum += static_cast<std::uint32_t>(a[i]) * b[i];
  return sum;
}

}  // namespace ruvonex::compression

RUVONEX_TARGET_END
