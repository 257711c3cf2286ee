// The distance metric a store, index, segment file and manifest carry.
//
// Inside the engine every distance is a comparison distance, smaller is
// closer: squared L2, one minus the cosine similarity, or the negated dot
// product. Only comparison_to_actual turns one into the distance reported to
// callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ruvonex::types {

enum class Metric : std::uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

// Raised by parse_metric: "Unknown metric: {}".
class MetricParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "L2", "Cosine" or "InnerProduct".
std::string_view metric_name(Metric metric);

// Case-insensitive: "l2"/"euclidean", "cosine"/"cos", "dot"/"ip"/"inner_product".
Metric parse_metric(std::string_view text);

// 1 → Cosine, 2 → InnerProduct, anything else → L2.
Metric metric_from_byte(std::uint8_t value);
inline std::uint8_t metric_to_byte(Metric metric) { return static_cast<std::uint8_t>(metric); }

float distance_for_comparison(Metric metric, const float* a, const float* b, std::size_t n);
// out[j] = distance_for_comparison(metric, a, v[j], n) for j < 8 bit for
// bit, the eight kernels run side by side. L2 and InnerProduct only.
void distance_for_comparison_x8(Metric metric, const float* a, const float* const* v,
                                std::size_t n, float* out);
// q_norm is √norm_squared(q), used by Cosine only.
float distance_for_comparison_precomputed(Metric metric, const float* q, float q_norm,
                                          const float* b, std::size_t n);
// L2: 0 at or below 1e-5, else the square root; others unchanged.
float comparison_to_actual(Metric metric, float d);

}  // namespace ruvonex::types
