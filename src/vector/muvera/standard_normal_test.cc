/*
 * Pins the sampler to a reference at three levels: the tables and the samples bit for bit, then
 * the statistics of a long run. The first two tests send text commands through run_reference and
 * compare bit patterns with the returned integers; the third needs no reference.
 */
#include "src/vector/muvera/standard_normal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "src/vector/muvera/python_reference_testing.h"

namespace ruvonex::vector::muvera {
namespace {

TEST(ZigguratTest, TablesMatchTheirDefinition) {
  const auto lines = testing::run_reference({"tables"});
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 257; ++i) {
    SCOPED_TRACE(i);
    // Comparing bit patterns also catches a last-place difference or a wrong sign of zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ziggurat_x()[i]), lines[0].at(i));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ziggurat_f()[i]), lines[1].at(i));
  }
  EXPECT_EQ(ziggurat_x()[0], 3.91075795953709);
  EXPECT_EQ(ziggurat_x()[2], 3.4492782985609645);
  EXPECT_EQ(ziggurat_x()[255], 0.2152418959132738);
  EXPECT_EQ(ziggurat_x()[256], 0.0);
  EXPECT_EQ(ziggurat_f()[3], 0.004037972593371872);
  EXPECT_EQ(ziggurat_f()[94], 0.2064054063986793);
  // Edge 256 lies at 0, where the density is 1, so F leaves out the 1/√(2π) factor.
  EXPECT_EQ(ziggurat_f()[256], 1.0);
}

TEST(StandardNormalTest, SamplesMatchReferenceBitForBit) {
  // 3000 samples per seed reach the tail layer and the wedge tests many times.
  const std::uint64_t seeds[] = {1, 42, 1'000'042, 0xFFFFFFFFFFFFFFFEull};
  std::vector<std::string> commands;
  for (const std::uint64_t seed : seeds) {
    commands.push_back("normals " + std::to_string(seed) + " 3000");
  }
  const auto lines = testing::run_reference(commands);
  ASSERT_EQ(lines.size(), commands.size());
  for (std::size_t s = 0; s < std::size(seeds); ++s) {
    SCOPED_TRACE(seeds[s]);
    const auto& expected = lines[s];
    ASSERT_EQ(expected.size(), 3000u);
    SeededRng rng(seeds[s]);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Stops at the first mismatch, since one extra or missing draw would shift the samples after
      // it.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(standard_normal_f32(rng)), expected[i]) << i;
    }
  }
}

TEST(StandardNormalTest, MomentsAreThoseOfAStandardNormal) {
  SeededRng rng(99);
  const int n = 200'000;
  double sum = 0, sum_sq = 0;
  int beyond_tail = 0;
  for (int i = 0; i < n; ++i) {
    const double x = standard_normal(rng);
    sum += x;
    sum_sq += x * x;
    if (std::fabs(x) > 3.6541528853610088) ++beyond_tail;
  }
  // The standard error of the mean is 1/√200000 ≈ 0.0022, so 0.01 allows about 4.5 of them.
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.02);
  // P(|x| > R) ≈ 2.6e-4: about 52 of 200,000.
  EXPECT_GT(beyond_tail, 20);
  EXPECT_LT(beyond_tail, 100);
}

}  // namespace
}  // namespace ruvonex::vector::muvera
