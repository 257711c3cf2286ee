// The configuration of a vector engine: what every new segment is made with.
#pragma once

#include <cstddef>

#include "src/types/metric.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/types.h"

namespace ruvonex::vector::hnsw::segment_manager {

using ruvonex::types::Metric;
using types::HNSWParams;

struct SegmentConfig {
  std::size_t dimensions = 0;
  HNSWParams params;
  Metric distance_fn = Metric::L2;
  std::size_t segment_capacity = segment::DEFAULT_SEGMENT_CAPACITY;  // of non-quantized mutable segments
  bool quantization = false;                                         // new segments store SQ8 codes

  static SegmentConfig new_config(std::size_t dimensions) {
    SegmentConfig c;
    c.dimensions = dimensions;
    return c;
  }
  SegmentConfig with_params(const HNSWParams& p) const { auto c = *this; c.params = p; return c; }
  SegmentConfig with_distance(Metric m) const { auto c = *this; c.distance_fn = m; return c; }
  SegmentConfig with_capacity(std::size_t n) const { auto c = *this; c.segment_capacity = n; return c; }
  SegmentConfig with_quantization(bool q) const { auto c = *this; c.quantization = q; return c; }
};

}  // namespace ruvonex::vector::hnsw::segment_manager
