/*
 * Checks the distance kernels by comparing bits, not by tolerance, wherever a fixed summation
 * order promises an exact result. A plain scalar model of that order serves as the reference for
 * the single and four-pair kernels of each variant the processor supports; the eight-pair kernels
 * are then held to the single ones. Further tests cover empty and short input, zero norms, the
 * cosine forms and the choice of variant. Random inputs come from fixed seeds, so a failure
 * repeats on the next run.
 */
#include "src/distance/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace ruvonex::distance {
namespace {

// Reference written from the documented summation order, independent of the
// kernels' templates: lanes as plain arrays, one correctly rounded fmaf each.
float reference(const std::vector<float>& a, const std::vector<float>& b, bool l2) {
  const std::size_t n = a.size();
  // One accumulation step with a single rounding of product and sum. For L2 the difference is
  // rounded first, on its own, as in the kernels.
  auto term_fma = [&](std::size_t i, float acc) {
    if (l2) {
      float d = a[i] - b[i];
      return std::fmaf(d, d, acc);
    }
    return std::fmaf(a[i], b[i], acc);
  };
  // The widest pack that fits at least once sets the lane count, whatever the variant's registers:
  // n = 20 uses 16 lanes and a tail of 4, n = 7 uses 4 lanes and a tail of 3.
  std::size_t lanes = n >= 16 ? 16 : n >= 8 ? 8 : n >= 4 ? 4 : 0;
  if (lanes == 0) {
    // Negative zero is the true neutral element of addition: -0.0 + x keeps the sign even when x
    // is -0.0. An empty input therefore returns -0.0. This short path rounds product and sum
    // separately, with no fused step.
    float total = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      float d = a[i] - b[i];
      float t = l2 ? d * d : a[i] * b[i];
      total = total + t;
    }
    return total;
  }
  std::vector<std::vector<float>> acc(4, std::vector<float>(lanes, 0.0f));
  const std::size_t chunks = n / lanes;
  for (std::size_t c = 0; c < chunks; ++c) {
    // Full rounds of four chunks go round-robin, and leftover chunks go to accumulator 0. For n =
    // 100 there are 6 chunks of 16: chunks 0 to 3 fill accumulators 0 to 3, chunks 4 and 5 go to
    // accumulator 0, and elements 96 to 99 are the tail.
    std::size_t target = (c < chunks / 4 * 4) ? c % 4 : 0;
    for (std::size_t l = 0; l < lanes; ++l) {
      acc[target][l] = term_fma(c * lanes + l, acc[target][l]);
    }
  }
  float total = 0.0f;
  for (std::size_t l = 0; l < lanes; ++l) {
    float lane = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
    // Lanes add strictly from left to right. Float addition is not associative, so a pairwise sum
    // could give other bits.
    total = (l == 0) ? lane : total + lane;
  }
  for (std::size_t i = chunks * lanes; i < n; ++i) total = term_fma(i, total);
  return total;
}

// Lengths 0 to 70 cross each change of lane count (4, 8, 16) and the first full round of four
// 16-lane chunks at 64. The longer ones mix exact multiples of 16 with tails, such as 1 for 129
// and 15 for 255.
std::vector<std::size_t> test_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {96, 100, 127, 128, 129, 255, 384, 768, 1000, 1536}) lengths.push_back(n);
  return lengths;
}

// Widest first; the dispatch test at the end relies on this order.
std::vector<KernelVariant> all_variants() {
  return {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Sse41,
          KernelVariant::Portable};
}

TEST(DistanceKernels, EveryVariantMatchesTheReferenceBitForBit) {
  std::mt19937 rng(7);
  // Mixed magnitudes make rounding differences visible.
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  int checked_variants = 0;
  for (KernelVariant variant : all_variants()) {
    // Kernels of an unsupported variant must not run, as their instructions could trap.
    if (!variant_supported(variant)) continue;
    ++checked_variants;
    KernelSet k = kernels_for(variant);
    for (std::size_t n : test_lengths()) {
      for (int rep = 0; rep < 4; ++rep) {
        std::vector<float> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
          a[i] = std::ldexp(normal(rng), exponent(rng));
          b[i] = std::ldexp(normal(rng), exponent(rng));
        }
        // Alternating b and a lets the checks below tell the slots apart: slots 0 and 1 are
        // compared for the dot product, 2 and 3 for L2. Pairing a with itself must give an L2 of
        // zero.
        const float* others[4] = {b.data(), a.data(), b.data(), a.data()};
        float dots[4], l2s[4];
        k.dot_product_x4(a.data(), others, n, dots);
        k.l2_distance_squared_x4(a.data(), others, n, l2s);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dots[0]), std::bit_cast<std::uint32_t>(reference(a, b, false)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dots[1]), std::bit_cast<std::uint32_t>(reference(a, a, false)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(l2s[2]), std::bit_cast<std::uint32_t>(reference(a, b, true)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(l2s[3]), std::bit_cast<std::uint32_t>(reference(a, a, true)));
        const float dot = k.dot_product(a.data(), b.data(), n);
        const float l2 = k.l2_distance_squared(a.data(), b.data(), n);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(dot),
                  std::bit_cast<std::uint32_t>(reference(a, b, false)))
            << "dot, variant " << static_cast<int>(variant) << ", n=" << n;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(l2),
                  std::bit_cast<std::uint32_t>(reference(a, b, true)))
            << "l2, variant " << static_cast<int>(variant) << ", n=" << n;
      }
    }
  }
  EXPECT_GE(checked_variants, 2);  // the portable one and at least SSE4.1 on x86-64
}

// Eight pairs at once give each pair's single-kernel bits, in every variant
// and at every length up to 300 (each SIMD body, with and without a tail).
TEST(DistanceKernels, EightAtOnceMatchTheSingleKernelsBitForBit) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (KernelVariant variant : all_variants()) {
    if (!variant_supported(variant)) continue;
    SCOPED_TRACE(::testing::Message() << "variant " << static_cast<int>(variant));
    const KernelSet k = kernels_for(variant);
    for (std::size_t n = 1; n <= 300; ++n) {
      // Vector 0 is the query and vectors 1 to 8 are the eight others.
      std::vector<std::vector<float>> vs(9, std::vector<float>(n));
      for (auto& v : vs) {
        for (float& x : v) x = std::ldexp(normal(rng), exponent(rng));
      }
      vs[3] = vs[0];  // a pair of equal vectors: L2 exactly 0
      const float* q = vs[0].data();
      const float* others[8];
      for (std::size_t j = 0; j < 8; ++j) others[j] = vs[j + 1].data();
      // Here the query's own memory is one of the operands, unlike vs[3], which is an equal copy
      // elsewhere.
      others[6] = q;
      float dots[8], l2s[8];
      k.dot_product_x8(q, others, n, dots);
      k.l2_distance_squared_x8(q, others, n, l2s);
      for (std::size_t j = 0; j < 8; ++j) {
        ASSERT_EQ(bits(dots[j]), bits(k.dot_product(q, others[j], n))) << "dot, n=" << n << ", pair " << j;
        ASSERT_EQ(bits(l2s[j]), bits(k.l2_distance_squared(q, others[j], n))) << "l2, n=" << n << ", pair " << j;
        // Ties the result to the reference as well, so an error shared by the eight-pair and
        // single kernels would still show.
        ASSERT_EQ(bits(dots[j]), bits(reference(vs[0], std::vector<float>(others[j], others[j] + n), false)));
      }
    }
  }
  // The dispatched entry points are the selected variant's.
  std::vector<float> q(100, 0.5f), b(100, 0.25f);
  const float* others[8] = {b.data(), q.data(), b.data(), q.data(), b.data(), q.data(), b.data(), q.data()};
  float dots[8], l2s[8];
  // These calls go through the dispatch pointers, while the loop above took its kernels straight
  // from kernels_for.
  dot_product_x8(q.data(), others, q.size(), dots);
  l2_distance_squared_x8(q.data(), others, q.size(), l2s);
  for (std::size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(bits(dots[j]), bits(dot_product(q.data(), others[j], q.size())));
    EXPECT_EQ(bits(l2s[j]), bits(l2_distance_squared(q.data(), others[j], q.size())));
  }
}

TEST(DistanceKernels, ShortVectorsUseTheScalarBody) {
  const float* none = nullptr;
  // With n = 0 the null pointers must not be read. The sign is tested separately because -0.0 ==
  // 0.0f holds, so the equality check alone would accept either zero.
  EXPECT_TRUE(std::signbit(dot_product(none, none, 0)));
  EXPECT_EQ(dot_product(none, none, 0), 0.0f);
  EXPECT_TRUE(std::signbit(l2_distance_squared(none, none, 0)));
  const float a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  // Small integers keep every step exact: 4 + 10 + 18 = 32, and three differences of -3 give 27.
  EXPECT_EQ(dot_product(a, b, 3), 32.0f);
  EXPECT_EQ(l2_distance_squared(a, b, 3), 27.0f);
}

TEST(DistanceKernels, FourLanesRoundEachProductOnce) {
  const float a[4] = {1.0f + 0x1p-23f, 3.0f, 1e-8f, -2.5f};
  const float b[4] = {1.0f - 0x1p-23f, 7.0f, 3e-8f, 0.1f};
  // With four elements each lane holds one product, and fusing it with a zero accumulator rounds
  // just once, like a plain multiplication. The first product, 1 - 2^-46, rounds to 1.
  float expected = ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3];
  EXPECT_EQ(dot_product(a, b, 4), expected);
}

TEST(DistanceKernels, NormAndCosine) {
  std::vector<float> v = {3, 4, 0, 0, 1, 2, 2, 1, 5};
  EXPECT_EQ(norm_squared(v.data(), v.size()), dot_product(v.data(), v.data(), v.size()));
  std::vector<float> zero(9, 0.0f);
  EXPECT_TRUE(std::isnan(cosine_distance(v.data(), zero.data(), 9)));
  EXPECT_TRUE(std::isnan(cosine_distance(zero.data(), v.data(), 9)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(v.data(), zero.data(), 9, 1.0f)));
  // The supplied norm is used as given: 0 yields NaN although v itself is not zero.
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(v.data(), v.data(), 9, 0.0f)));
  // Needs a tolerance: the self dot is 60, and the rounded square root of 60 times itself need not
  // be exactly 60.
  EXPECT_NEAR(cosine_distance(v.data(), v.data(), 9), 0.0f, 1e-6f);
  std::vector<float> neg(v);
  for (float& x : neg) x = -x;
  EXPECT_NEAR(cosine_distance(v.data(), neg.data(), 9), 2.0f, 1e-6f);
  const float norm = std::sqrt(norm_squared(v.data(), 9));
  // Exact equality is fair here, as both sides perform the same operations in the same order.
  EXPECT_EQ(cosine_distance_precomputed(v.data(), neg.data(), 9, norm),
            1.0f - dot_product(v.data(), neg.data(), 9) /
                       (norm * std::sqrt(norm_squared(neg.data(), 9))));
}

TEST(DistanceKernels, CosinesFromDotsMatchTheScalarFormBitForBit) {
  // Ordinary values, zero and subnormal self dots, a negative dot, and a
  // zero query norm, which makes every result NaN.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-50.0f, 50.0f);
  std::vector<float> dots(64), self_dots(64), out(64);
  for (std::size_t j = 0; j < 64; ++j) {
    dots[j] = u(rng);
    self_dots[j] = std::abs(u(rng)) * 3.0f;
  }
  // Lane 1 of the second group of four: it must become NaN without disturbing its three
  // neighbours.
  self_dots[5] = 0.0f;
  // Subnormal but not zero, so it must not be taken for a zero norm. With the norm 1e-20 the
  // divisor is itself about 1e-40, where a dot of 1 already overflows to infinity.
  self_dots[9] = 1e-40f;
  dots[12] = -0.0f;
  for (const float norm : {0.0f, 1.0f, 3.7f, 1e-20f}) {
    cosines_precomputed_from_dots(dots.data(), norm, self_dots.data(), dots.size(), out.data());
    for (std::size_t j = 0; j < 64; ++j) {
      const float expected = cosine_precomputed_from_dots(dots[j], norm, self_dots[j]);
      // NaNs are matched by kind only, since their sign and payload bits carry no meaning here.
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(out[j])) << norm << " " << j;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[j]), std::bit_cast<std::uint32_t>(expected))
            << norm << " " << j;
      }
    }
  }
}

TEST(DistanceKernels, DispatchPicksTheWidestSupportedVariant) {
  KernelVariant chosen = selected_variant();
  EXPECT_TRUE(variant_supported(chosen));
  for (KernelVariant v : all_variants()) {
    // Each variant listed before the chosen one is wider and so must be unsupported; narrower ones
    // say nothing about the choice.
    if (v == chosen) break;
    EXPECT_FALSE(variant_supported(v));
  }
}

}  // namespace
}  // namespace ruvonex::distance
