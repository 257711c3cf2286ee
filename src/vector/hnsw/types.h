// Value types shared by the HNSW layer: graph parameters, search candidates
// and hits, and the compile-time distance markers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/distance/distance.h"
#include "src/types/hnsw_params.h"
#include "src/types/metric.h"

namespace ruvonex::vector::hnsw::types {

using ruvonex::types::Metric;

using ruvonex::types::HNSWParams;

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
