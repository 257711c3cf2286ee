/*
 * Checks training, encoding, decoding and the integer dot product against results worked out in
 * the tests themselves. Random inputs come from fixed seeds, so a run can be repeated. Several
 * float comparisons are exact, which holds only while the test and the code do the same operations
 * in the same order.
 */
#include "src/compression/scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace ruvonex::compression {
namespace {

std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    for (float& x : v) x = normal(rng);
  }
  return out;
}

// The spans borrow the vectors' storage, so vs must outlive the result.
std::vector<std::span<const float>> views(const std::vector<std::vector<float>>& vs) {
  return {vs.begin(), vs.end()};
}

TEST(ScalarParams, TrainingUsesTheFirstAndNinetyNinthPercentile) {
  auto vs = random_vectors(256, 128, 1);
  ScalarParams p = ScalarParams::train_with_percentiles(views(vs));
  std::vector<float> all;
  for (auto& v : vs) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Below the 100,000 sampling limit, so training sorts the full set; 32,768 · 0.01 and 32,768 ·
  // 0.99 truncate to 327 and 32,440.
  ASSERT_EQ(all.size(), 32768u);
  EXPECT_EQ(p.offset, all[327]);
  EXPECT_EQ(p.scale, (all[32440] - all[327]) / 255.0f);
  EXPECT_EQ(p.dimensions, 128u);
}

TEST(ScalarParams, LargeTrainingSetsAreSampledByStep) {
  auto vs = random_vectors(256, 1000, 2);
  ScalarParams p = ScalarParams::train_with_percentiles(views(vs));
  std::vector<float> kept;
  std::size_t pos = 0;
  for (auto& v : vs) {
    for (float x : v) {
      // 256,000 values give a step of 2, and the cap is reached at position 199,998.
      if (pos % 2 == 0 && kept.size() < 100000) kept.push_back(x);
      ++pos;
    }
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(p.offset, kept[1000]);
  EXPECT_EQ(p.scale, (kept[99000] - kept[1000]) / 255.0f);
}

TEST(ScalarParams, ConstantValuesAndClamping) {
  std::vector<std::vector<float>> ones(4, std::vector<float>(8, 1.0f));
  ScalarParams p = ScalarParams::train_with_percentiles(views(ones));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p.scale), 0x3B808081u);
  EXPECT_EQ(p.offset, 0.5f);
  std::vector<float> v = {1.0f, -100.0f, 100.0f, NAN, 0.5f, 1.5f, 0.0f, 2.0f};
  QuantizedVector q = p.quantize(v);
  // The float scale is slightly above 1/255, so its inverse falls just short of 255, and half of
  // that rounds to 127, not 128.
  EXPECT_EQ(q.data[0], 127);
  EXPECT_EQ(q.data[1], 0);
  EXPECT_EQ(q.data[2], 255);
  EXPECT_EQ(q.data[3], 0);
  EXPECT_EQ(q.data[4], 0);
  int sum = 0;
  for (auto c : q.data) sum += c;
  EXPECT_EQ(q.sum, sum);
}

TEST(ScalarParams, TrainingErrors) {
  std::vector<std::span<const float>> none;
  EXPECT_THROW(ScalarParams::train_with_percentiles(none), QuantizationError);
  std::vector<std::vector<float>> mixed = {{1, 2}, {1, 2, 3}};
  try {
    ScalarParams::train_with_percentiles(views(mixed));
    FAIL();
  } catch (const QuantizationError& e) {
    EXPECT_STREQ(e.what(), "All vectors must have same dimensions");
  }
  // One dimension past the limit.
  std::vector<std::vector<float>> wide(1, std::vector<float>(65536, 1.0f));
  try {
    ScalarParams::train_with_percentiles(views(wide));
    FAIL();
  } catch (const QuantizationError& e) {
    EXPECT_STREQ(e.what(), "SQ8 quantization supports at most 65,535 dimensions");
  }
}

TEST(ScalarParams, IntegerDotProductPathsAgree) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  // The sizes fall around the 16- and 32-byte blocks of the AVX2 code: 15 runs only the scalar
  // tail, 33 one full round and a leftover byte, 48 a round plus the single 16-byte step.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 100u, 1000u, 65535u}) {
    std::vector<std::uint8_t> a(n), b(n);
    // Summed in 64 bits so that the reference itself cannot overflow.
    std::uint64_t expect = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<std::uint8_t>(byte(rng));
      b[i] = static_cast<std::uint8_t>(byte(rng));
      expect += std::uint64_t{a[i]} * b[i];
    }
    EXPECT_EQ(ScalarParams::int_dot_product_scalar(a.data(), b.data(), n),
              static_cast<std::uint32_t>(expect));
    if (__builtin_cpu_supports("avx2")) {
      EXPECT_EQ(ScalarParams::int_dot_product_avx2(a.data(), b.data(), n),
                static_cast<std::uint32_t>(expect))
          << n;
    }
  }
}

TEST(ScalarParams, DequantizeInvertsQuantizeWithinOneStep) {
  auto vs = random_vectors(300, 32, 4);
  ScalarParams p = ScalarParams::train_with_percentiles(views(vs));
  QuantizedVector q = p.quantize(vs[5]);
  std::vector<float> back = p.dequantize(q.data);
  // Starts at -0.0 and adds in component order, as decoded_norm_sq does, so the norms can be
  // compared exactly.
  float norm = -0.0f;
  for (std::size_t i = 0; i < back.size(); ++i) {
    norm += back[i] * back[i];
    const float lo = p.offset, hi = p.offset + 255 * p.scale;
    // Values outside the percentile range are clamped and can miss by more than half a step;
    // inside it, 0.5001 leaves a little room for float rounding.
    if (vs[5][i] > lo && vs[5][i] < hi) {
      EXPECT_NEAR(back[i], vs[5][i], p.scale * 0.5001f);
    }
  }
  EXPECT_EQ(q.norm_sq, norm);
}

}  // namespace
}  // namespace ruvonex::compression
