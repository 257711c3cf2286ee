// Scoring a list of nodes eight at a time through the eight-pair kernels.
// The last group is padded with copies of its final id, so a short remainder
// costs one more eight-pair call instead of single kernels. Internal to the
// HNSW layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ruvonex::vector::hnsw::index::detail {

// Calls score8(group, out) on groups of eight ids of ids[0, count) and
// use(i, distance) for every real id i in order.
template <class Score8, class Use>
inline void score_by_eight(const std::uint32_t* ids, std::size_t count, const Score8& score8,
                           const Use& use) {
  float d[8];
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    score8(ids + i, d);
    for (std::size_t j = 0; j < 8; ++j) use(i + j, d[j]);
  }
  if (i == count) return;
  std::uint32_t padded[8];
  for (std::size_t j = 0; j < 8; ++j) padded[j] = ids[std::min(i + j, count - 1)];
  score8(padded, d);
  for (std::size_t j = 0; i + j < count; ++j) use(i + j, d[j]);
}

}  // namespace ruvonex::vector::hnsw::index::detail
