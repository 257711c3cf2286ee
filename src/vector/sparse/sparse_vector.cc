/*
 * Builds a SparseVector from loose pairs: sort, drop repeats, then validate what is left. Both
 * checks throw before the object is constructed, so a caller never gets a partly valid vector.
 */
#include "src/vector/sparse/sparse_vector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::sparse {

namespace {

std::string describe_non_finite(float weight) {
  // NaN is tested first because it fails weight > 0 and would be reported as -inf.
  if (std::isnan(weight)) return "NaN";
  return weight > 0 ? "inf" : "-inf";
}

}  // namespace

SparseVector SparseVector::from_pairs(std::vector<std::pair<std::uint32_t, float>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  indices.reserve(pairs.size());
  values.reserve(pairs.size());
  for (const auto& [dimension, weight] : pairs) {
    // Sorting made repeats adjacent, so comparing with the last kept dimension is enough.
    if (!indices.empty() && indices.back() == dimension) continue;
    indices.push_back(dimension);
    values.push_back(weight);
  }
  for (float weight : values) {
    if (!std::isfinite(weight)) {
      throw error::StoreError("sparse vector weights must be finite, found " + describe_non_finite(weight));
    }
  }
  // Scores are dot products of weights: one whose squared norm overflows
  // 32-bit floats would score infinite or NaN.
  float norm_squared = 0.0f;
  // A single weight of 2e19 is finite, but its square, 4e38, exceeds the float maximum of about
  // 3.4e38.
  for (float weight : values) norm_squared += weight * weight;
  if (!std::isfinite(norm_squared)) {
    throw error::StoreError("sparse vector weights too large: the squared norm exceeds the float32 range");
  }
  return SparseVector(std::move(indices), std::move(values));
}

}  // namespace ruvonex::vector::sparse
