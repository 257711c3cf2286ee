#include "src/distance/block16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "src/distance/distance.h"

namespace ruvonex::distance {
namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Sixteen pairs at once give each pair's single-kernel bits at every length
// up to 300: every pack width below sixteen, every chunk count, and tails of
// every length (the short and the long tail paths), with values spread over
// many binades so that a changed summation order shows.
TEST(SixteenPairKernels, MatchTheSingleKernelsBitForBit) {
  std::mt19937 rng(23);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  using Kernel = void (*)(const float*, const float* const*, std::size_t, float*);
  std::vector<Kernel> dots = {dot_product_x16}, l2s = {l2_distance_squared_x16};
  if (selected_variant() == KernelVariant::Avx512) {
    dots.push_back(detail::dot_x16_avx512);
    l2s.push_back(detail::l2_x16_avx512);
  }
  for (std::size_t n = 1; n <= 300; ++n) {
    std::vector<std::vector<float>> vs(17, std::vector<float>(n));
    for (auto& v : vs) {
      for (float& x : v) x = std::ldexp(normal(rng), exponent(rng));
    }
    vs[5] = vs[0];  // equal to the query: L2 exactly 0
    vs[16][0] = 0.0f;
    const float* q = vs[0].data();
    const float* others[16];
    for (std::size_t j = 0; j < 16; ++j) others[j] = vs[j + 1].data();
    others[11] = others[2];  // the same vector twice in one block
    for (std::size_t f = 0; f < dots.size(); ++f) {
      float dot[16], l2[16];
      dots[f](q, others, n, dot);
      l2s[f](q, others, n, l2);
      for (std::size_t j = 0; j < 16; ++j) {
        ASSERT_EQ(bits(dot[j]), bits(dot_product(q, others[j], n)))
            << "dot, n=" << n << ", pair " << j << ", form " << f;
        ASSERT_EQ(bits(l2[j]), bits(l2_distance_squared(q, others[j], n)))
            << "l2, n=" << n << ", pair " << j << ", form " << f;
      }
    }
  }
}

}  // namespace
}  // namespace ruvonex::distance
