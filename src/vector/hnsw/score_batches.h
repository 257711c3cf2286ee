// Scoring a list of nodes eight or sixteen at a time through the kernels
// that score that many pairs at once. The last group is padded with copies
// of its final id, so a short remainder costs one more grouped call instead
// of single kernels. Internal to the HNSW layer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ruvonex::vector::hnsw::index::detail {

// Calls score(group, out) on groups of G ids of ids[0, count) and
// use(i, distance) for every real id i in order.
template <std::size_t G, class Score, class Use>
inline void score_by_group(const std::uint32_t* ids, std::size_t count, const Score& score,
                           const Use& use) {
  float d[G];
  std::size_t i = 0;
  for (; i + G <= count; i += G) {
    score(ids + i, d);
    for (std::size_t j = 0; j < G; ++j) use(i + j, d[j]);
  }
  if (i == count) return;
  std::uint32_t padded[G];
  for (std::size_t j = 0; j < G; ++j) padded[j] = ids[std::min(i + j, count - 1)];
  score(padded, d);
  for (std::size_t j = 0; i + j < count; ++j) use(i + j, d[j]);
}

// Calls score8(group, out) on groups of eight ids of ids[0, count) and
// use(i, distance) for every real id i in order.
template <class Score8, class Use>
inline void score_by_eight(const std::uint32_t* ids, std::size_t count, const Score8& score8,
                           const Use& use) {
  score_by_group<8>(ids, count, score8, use);
}

// Up to this many pairs cost less as single kernel calls, which do not wait
// on each other, than as one padded eight-pair call; both give the same bits.
inline constexpr std::size_t SINGLES_UP_TO = 4;

// score_by_eight, except that a remainder of up to SINGLES_UP_TO ids is
// scored one at a time by score1(id).
template <class Score8, class Score1, class Use>
inline void score_by_eight_or_singly(const std::uint32_t* ids, std::size_t count,
                                     const Score8& score8, const Score1& score1, const Use& use) {
  const std::size_t whole = count - count % 8;
  if (count - whole > SINGLES_UP_TO) {
    score_by_eight(ids, count, score8, use);
    return;
  }
  score_by_eight(ids, whole, score8, use);
  for (std::size_t i = whole; i < count; ++i) use(i, score1(ids[i]));
}

}  // namespace ruvonex::vector::hnsw::index::detail
