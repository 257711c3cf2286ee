/*
 * Checks the name and byte conversions and the distance functions. The vectors are small and their
 * results exact in float, so the distances are compared with EXPECT_EQ and no tolerance.
 */
#include "src/types/metric.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ruvonex::types::metric_test {
namespace {

TEST(Metric, ParseAcceptsEveryNameInAnyCase) {
  struct Case {
    const char* text;
    Metric metric;
  } cases[] = {{"l2", Metric::L2},         {"Euclidean", Metric::L2},
               {"COSINE", Metric::Cosine}, {"cos", Metric::Cosine},
               {"dot", Metric::InnerProduct}, {"IP", Metric::InnerProduct},
               {"Inner_Product", Metric::InnerProduct}};
  for (const Case& c : cases) EXPECT_EQ(parse_metric(c.text), c.metric) << c.text;
}

TEST(Metric, ParseRejectsOtherTextsQuotingThemAsGiven) {
  // Near misses must fail as well: "l2 " shows that spaces are not trimmed, "inner product" that
  // the underscore is required.
  for (const char* bad : {"", "L1", "inner product", "Manhattan", "l2 "}) {
    try {
      parse_metric(bad);
      // Reached only when parse_metric returns. An exception of another type passes the handler
      // below and fails the test too.
      FAIL() << bad;
    } catch (const MetricParseError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown metric: ") + bad);
    }
  }
}

TEST(Metric, BytesAndNames) {
  EXPECT_EQ(metric_from_byte(0), Metric::L2);
  EXPECT_EQ(metric_from_byte(1), Metric::Cosine);
  EXPECT_EQ(metric_from_byte(2), Metric::InnerProduct);
  EXPECT_EQ(metric_from_byte(3), Metric::L2);
  EXPECT_EQ(metric_from_byte(255), Metric::L2);
  EXPECT_EQ(metric_to_byte(Metric::InnerProduct), 2);
  EXPECT_EQ(metric_name(Metric::L2), "L2");
  EXPECT_EQ(metric_name(Metric::Cosine), "Cosine");
  EXPECT_EQ(metric_name(Metric::InnerProduct), "InnerProduct");
}

TEST(Metric, ComparisonAndReportedDistances) {
  // The vectors are orthogonal: the squared distance is 1 + 4 = 5 and the dot product 0, so the
  // cosine distance is 1 - 0 = 1.
  const float a[5] = {1, 0, 0, 0, 0}, b[5] = {0, 2, 0, 0, 0};
  EXPECT_EQ(distance_for_comparison(Metric::L2, a, b, 5), 5.0f);
  EXPECT_EQ(distance_for_comparison(Metric::InnerProduct, a, a, 5), -1.0f);
  EXPECT_EQ(distance_for_comparison(Metric::Cosine, a, b, 5), 1.0f);
  // The 1.0f is the norm of a, which the caller must supply.
  EXPECT_EQ(distance_for_comparison_precomputed(Metric::Cosine, a, 1.0f, b, 5), 1.0f);
  // The threshold itself still counts as zero; its root would be about 0.003.
  EXPECT_EQ(comparison_to_actual(Metric::L2, 1e-5f), 0.0f);
  EXPECT_EQ(comparison_to_actual(Metric::L2, 4.0f), 2.0f);
  EXPECT_EQ(comparison_to_actual(Metric::Cosine, 0.25f), 0.25f);
  EXPECT_EQ(comparison_to_actual(Metric::InnerProduct, -3.0f), -3.0f);
}

}  // namespace
}  // namespace ruvonex::types::metric_test
