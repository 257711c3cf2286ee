// The diversity heuristic that chooses a node's neighbours, shared by the
// one-by-one insert and the parallel build. Generic over the source of the
// distances between two nodes, so its inner test has no virtual call.
// Internal to the HNSW layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/score_batches.h"
#include "src/vector/hnsw/types.h"

namespace ruvonex::vector::hnsw::index::detail {

// A pair source offers between(a, b), the comparison distance of two nodes,
// and batched() with between8(a, bs, out) giving eight between(a, bs[j]) bit
// for bit; it may offer from(a), a callable giving between(a, b) bit for bit
// for one a and many b.

// Whether some node of `selected` lies strictly closer to `node` than `bound`;
// a NaN on either side never counts. The answer does not depend on the order
// in which the pairs are compared, nor on a pair compared twice, so they are
// compared eight at a time where the source allows, a remainder of more than
// SINGLES_UP_TO padded with a repeated node, a shorter one pair by pair.
template <class Pairs>
bool closer_to_any(const Pairs& pairs, std::uint32_t node, float bound,
                   std::span<const std::uint32_t> selected) {
  const std::size_t count = selected.size();
  std::size_t i = 0;
  if (pairs.batched()) {
    for (; count - i > SINGLES_UP_TO; i += 8) {
      std::uint32_t group[8];
      for (std::size_t j = 0; j < 8; ++j) group[j] = selected[std::min(i + j, count - 1)];
      float out[8];
      pairs.between8(node, group, out);
      bool closer = false;
      for (std::size_t j = 0; j < 8; ++j) closer |= out[j] < bound;
      if (closer) return true;
      if (i + 8 >= count) return false;
    }
  }
  if constexpr (requires { pairs.from(node); }) {
    // A source that prepares node's side once for all its pairs.
    if (i == count) return false;
    const auto from = pairs.from(node);
    for (; i < count; ++i) {
      if (from(selected[i]) < bound) return true;
    }
    return false;
  } else {
    for (; i < count; ++i) {
      if (pairs.between(node, selected[i]) < bound) return true;
    }
    return false;
  }
}

// The heuristic's walk over `candidates` ((id, distance to the query),
// nearest first) into `selected`, with keeps(c, dc, selected) deciding
// whether c is kept given the ones kept so far; it is asked in candidate
// order, and never once m are kept. The rejected ones fill the remaining
// places in their order. With at most m candidates all are kept in order.
// `pruned` is scratch space. Returns how many were kept on their own merit
// (all of them with at most m candidates).
template <class Keeps>
std::size_t select_by(std::span<const std::pair<std::uint32_t, float>> candidates, std::size_t m,
                      Keeps&& keeps, std::vector<std::uint32_t>& pruned,
                      std::vector<std::uint32_t>& selected) {
  selected.clear();
  if (candidates.size() <= m) {
    for (const auto& c : candidates) selected.push_back(c.first);
    return selected.size();
  }
  pruned.clear();
  for (const auto& [c, dc] : candidates) {
    if (selected.size() >= m) {
      pruned.push_back(c);
      continue;
    }
    (keeps(c, dc, std::span<const std::uint32_t>(selected)) ? selected : pruned).push_back(c);
  }
  const std::size_t kept = selected.size();
  for (std::size_t i = 0; i < pruned.size() && selected.size() < m; ++i) selected.push_back(pruned[i]);
  return kept;
}

// Chooses at most m of `candidates` as select_by does, keeping a candidate
// when no kept one lies closer to it than the query does.
template <class Pairs>
std::size_t select_diverse(std::span<const std::pair<std::uint32_t, float>> candidates,
                           std::size_t m, const Pairs& pairs, std::vector<std::uint32_t>& pruned,
                           std::vector<std::uint32_t>& selected) {
  return select_by(
      candidates, m,
      [&](std::uint32_t c, float dc, std::span<const std::uint32_t> kept) {
        return !closer_to_any(pairs, c, dc, kept);
      },
      pruned, selected);
}

// Whether the distances of `candidates` (sorted nearest first) rise strictly,
// so that they have one nearest-first order only.
inline bool strictly_rising(std::span<const std::pair<std::uint32_t, float>> candidates) {
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (!types::dist_less(candidates[i - 1].second, candidates[i].second)) return false;
  }
  return true;
}

// select_diverse's choice, for a list that was itself the outcome of a
// choice plus one new candidate `added`.
//
// Run on a list it chose earlier, the heuristic (without its limit of m)
// keeps exactly the nodes it kept then: each of them had no kept node closer
// than itself, and each other one had a kept node closer. `was_kept(id)` says
// which ones those were. In the new run every candidate nearer than `added`
// is decided as before. Past it, while every node kept before still stands,
// a node dropped before stays dropped (its closer node is still kept) and a
// node kept before stays kept unless `added` was kept and lies closer to it;
// from the first such change on, the candidates are tested in full. So the
// outcome is select_diverse's, given candidates whose distances rise strictly
// (ties leave the earlier order open). Returns the count kept on merit.
template <class Pairs, class WasKept>
std::size_t select_diverse_adding(std::span<const std::pair<std::uint32_t, float>> candidates,
                                  std::size_t m, const Pairs& pairs, std::uint32_t added,
                                  const WasKept& was_kept, std::vector<std::uint32_t>& pruned,
                                  std::vector<std::uint32_t>& selected) {
  bool added_kept = false;
  bool as_before = true;
  const auto keeps = [&](std::uint32_t c, float dc, std::span<const std::uint32_t> kept) {
    if (c == added) {
      added_kept = !closer_to_any(pairs, c, dc, kept);
      return added_kept;
    }
    if (!as_before) return !closer_to_any(pairs, c, dc, kept);
    if (!was_kept(c)) return false;
    if (!added_kept) return true;
    as_before = !(pairs.between(c, added) < dc);
    return as_before;
  };
  return select_by(candidates, m, keeps, pruned, selected);
}

// Orders (id, distance) pairs nearest first, NaN last, before a list is
// chosen again from its node's point of view. Equal distances keep no
// particular order.
inline void sort_nearest_first(ScoredNodes& pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return types::dist_less(a.second, b.second); });
}

}  // namespace ruvonex::vector::hnsw::index::detail
