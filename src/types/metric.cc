/*
 * Converts metrics to and from names and bytes, and computes distances that sort closest first
 * whatever the metric. Each distance function picks a kernel by metric and negates dot products,
 * so that products 3 and 1 become -3 and -1 and the larger one comes first. L2 stays squared
 * throughout, which keeps the order and saves a root per pair, until comparison_to_actual takes
 * the root.
 */
#include "src/types/metric.h"

#include <cmath>

#include "src/distance/distance.h"

namespace ruvonex::types {

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine:
      return "Cosine";
    case Metric::InnerProduct:
      return "InnerProduct";
    // L2 leaves the switch for the shared return, which also gives a value outside the enumerators
    // a defined result.
    case Metric::L2:
      break;
  }
  return "L2";
}

Metric parse_metric(std::string_view text) {
  // Every accepted name is ASCII, and no non-ASCII character lower-cases to a
  // single ASCII letter that occurs in them, so ASCII folding decides alike.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return Metric::L2;
  if (lower == "cosine" || lower == "cos") return Metric::Cosine;
  if (lower == "dot" || lower == "ip" || lower == "inner_product") return Metric::InnerProduct;
  throw MetricParseError("Unknown metric: " + std::string(text));
}

Metric metric_from_byte(std::uint8_t value) {
  if (value == 1) return Metric::Cosine;
  if (value == 2) return Metric::InnerProduct;
  return Metric::L2;
}

float distance_for_comparison(Metric metric, const float* a, const float* b, std::size_t n) {
  switch (metric) {
    case Metric::Cosine:
      return distance::cosine_distance(a, b, n);
    case Metric::InnerProduct:
      return -distance::dot_product(a, b, n);
    case Metric::L2:
      break;
  }
  return distance::l2_distance_squared(a, b, n);
}

void distance_for_comparison_x8(Metric metric, const float* a, const float* const* v,
                                std::size_t n, float* out) {
  if (metric == Metric::L2) {
    distance::l2_distance_squared_x8(a, v, n, out);
    return;
  }
  // Every metric but L2 arrives here, so Cosine must not be passed: it would get negated dot
  // products instead of cosine distances.
  distance::dot_product_x8(a, v, n, out);
  for (int j = 0; j < 8; ++j) out[j] = -out[j];
}

float distance_for_comparison_precomputed(Metric metric, const float* q, float q_norm,
                                          const float* b, std::size_t n) {
  switch (metric) {
    case Metric::Cosine:
      // Takes the norm of q from the caller, so one query compared with many vectors computes it
      // once.
      return distance::cosine_distance_precomputed(q, b, n, q_norm);
    case Metric::InnerProduct:
      return -distance::dot_product(q, b, n);
    case Metric::L2:
      break;
  }
  return distance::l2_distance_squared(q, b, n);
}

float comparison_to_actual(Metric metric, float d) {
  if (metric != Metric::L2) return d;
  // Also catches negative input, so the root is never taken of a number below zero.
  if (d <= 1e-5f) return 0.0f;
  return std::sqrt(d);
}

}  // namespace ruvonex::types
