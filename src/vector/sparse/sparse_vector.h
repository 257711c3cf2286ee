// A sparse vector: weights over the u32 dimension space, held as two parallel
// lists sorted by dimension.
//
// Invariants, established by from_pairs and by SparseIndex::from_bytes (the
// only two ways a value comes into being) and never broken afterwards:
// indices strictly ascending, indices and values of equal length, every
// weight finite. Zero and negative weights are allowed; the empty vector is.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ruvonex::vector::sparse {

namespace index {
class SparseIndex;
}

class SparseVector {
 public:
  // The empty vector.
  SparseVector() = default;

  // Sorts the pairs by dimension (stably); of repeated dimensions the pair
  // given first survives and the others are dropped silently. Throws
  // StoreError "sparse vector weights must be finite, found {}" ("NaN",
  // "inf" or "-inf") for the first surviving weight that is not finite, so a
  // non-finite weight on a dropped repeat is never reported.
  static SparseVector from_pairs(std::vector<std::pair<std::uint32_t, float>> pairs);

  std::span<const std::uint32_t> indices() const noexcept { return indices_; }
  std::span<const float> values() const noexcept { return values_; }
  std::size_t size() const noexcept { return indices_.size(); }
  bool empty() const noexcept { return indices_.empty(); }

  bool operator==(const SparseVector&) const = default;

 private:
  friend class index::SparseIndex;  // decodes stored vectors after checking them

  SparseVector(std::vector<std::uint32_t> indices, std::vector<float> values)
      : indices_(std::move(indices)), values_(std::move(values)) {}

  std::vector<std::uint32_t> indices_;
  std::vector<float> values_;
};

}  // namespace ruvonex::vector::sparse
