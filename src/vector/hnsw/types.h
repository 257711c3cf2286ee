// Value types shared by the HNSW layer: graph parameters, search candidates
// and hits, and the compile-time distance markers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/distance/distance.h"
#include "src/types/metric.h"

namespace ruvonex::vector::hnsw::types {

using ruvonex::types::Metric;

// Graph parameters; one home for their defaults.
struct HNSWParams {
  std::size_t m = 16;                // neighbours per node at levels ≥ 1; level 0 keeps 2·m
  std::size_t ef_construction = 100; // beam width of the per-level search during insert
  float ml = 0.36067376f;            // level multiplier, 1 / ln 16
  std::uint64_t seed = 42;           // start state of the level generator
  std::uint8_t max_level = 8;        // node levels lie in 0 … max_level − 1
  bool use_quantized_construction = false;  // construction searches may use SQ8 distances

  std::size_t m_for_level(std::size_t level) const { return level == 0 ? 2 * m : m; }
  // The first failing check's message, or nothing when the parameters are valid.
  std::optional<std::string> validate() const;
};

// Distance order of the engine: NaN equals NaN and is greater than every number.
inline bool dist_less(float a, float b) { return a < b || (b != b && a == a); }
inline bool dist_equal(float a, float b) { return a == b || (a != a && b != b); }

// A search candidate, ordered by distance (NaN greatest), then node id.
struct Candidate {
  float distance;
  std::uint32_t node_id;
};
inline bool operator<(const Candidate& a, const Candidate& b) {
  if (dist_less(a.distance, b.distance)) return true;
  if (dist_less(b.distance, a.distance)) return false;
  return a.node_id < b.node_id;
}
inline bool operator>(const Candidate& a, const Candidate& b) { return b < a; }

// One hit of one graph: the node's slot field and the reported distance.
struct SearchResult {
  std::uint32_t id;
  float distance;
};

// Compile-time distance markers: graph code is instantiated once per metric.
struct L2 {
  static constexpr Metric metric = Metric::L2;
  static float distance(const float* a, const float* b, std::size_t n) {
    return distance::l2_distance_squared(a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, std::size_t n, float) {
    return distance(a, b, n);
  }
};
struct Cosine {
  static constexpr Metric metric = Metric::Cosine;
  static float distance(const float* a, const float* b, std::size_t n) {
    return distance::cosine_distance(a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, std::size_t n, float a_norm) {
    return distance::cosine_distance_precomputed(a, b, n, a_norm);
  }
};
struct NegDot {
  static constexpr Metric metric = Metric::InnerProduct;
  static float distance(const float* a, const float* b, std::size_t n) {
    return -distance::dot_product(a, b, n);
  }
  static float distance_precomputed(const float* a, const float* b, std::size_t n, float) {
    return distance(a, b, n);
  }
};

// Calls f(Marker{}) with the marker of the metric.
template <class F>
decltype(auto) with_marker(Metric metric, F&& f) {
  switch (metric) {
    case Metric::Cosine:
      return f(Cosine{});
    case Metric::InnerProduct:
      return f(NegDot{});
    case Metric::L2:
      break;
  }
  return f(L2{});
}

}  // namespace ruvonex::vector::hnsw::types
