// Small seeded data sets and exact search for the engine's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "src/types/metric.h"

namespace ruvonex::vector::hnsw::testing {

// n vectors of d independent standard normal components.
inline std::vector<std::vector<float>> gaussian(std::size_t n, std::size_t d, unsigned seed) {
  // The same n, d and seed give the same vectors again, since every component is drawn in order
  // from this one generator.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (auto& v : out) {
    for (float& x : v) x = normal(rng);
  }
  return out;
}

// n vectors of d components around `clusters` random centres.
inline std::vector<std::vector<float>> clustered(std::size_t n, std::size_t d, unsigned seed,
                                                 std::size_t clusters = 16) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(d));
  for (auto& c : centres) {
    // Centres are drawn with standard deviation 3 and the noise around them with 1, so clusters
    // stand apart on average but can still overlap.
    for (float& x : c) x = 3.0f * normal(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i) {
    // The remainder picks a centre, so `clusters` must not be 0. Centre picks and noise share one
    // generator, so changing the order of draws changes the data a seed gives.
    const auto& c = centres[rng() % clusters];
    for (std::size_t j = 0; j < d; ++j) out[i][j] = c[j] + normal(rng);
  }
  return out;
}

// The spans borrow the inner vectors' memory, so `vs` must outlive the result and its vectors must
// not be resized meanwhile.
inline std::vector<std::span<const float>> spans(const std::vector<std::vector<float>>& vs) {
  return {vs.begin(), vs.end()};
}

// Ids (positions) of the k nearest by comparison distance among those passing `keep`.
template <class Keep>
std::vector<std::uint32_t> exact_knn(const std::vector<std::vector<float>>& base,
                                     std::span<const float> q, std::size_t k, ruvonex::types::Metric metric,
                                     Keep keep) {
  std::vector<std::pair<float, std::uint32_t>> all;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Filtering comes before scoring, so a rejected position can't take one of the k places.
    if (!keep(static_cast<std::uint32_t>(i))) continue;
    all.emplace_back(ruvonex::types::distance_for_comparison(metric, q.data(), base[i].data(), q.size()),
                     static_cast<std::uint32_t>(i));
  }
  // Fewer than k ids come back when fewer pass: k = 10 with 4 passing positions gives 4.
  const std::size_t n = std::min(k, all.size());
  // Pairs compare by distance first and then by position, so equal distances are ordered by the
  // smaller id and the result is deterministic.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(all[i].second);
  return ids;
}

// Unfiltered form: a predicate that accepts every position is handed to the template above.
inline std::vector<std::uint32_t> exact_knn(const std::vector<std::vector<float>>& base,
                                            std::span<const float> q, std::size_t k,
                                            types::Metric metric) {
  return exact_knn(base, q, k, metric, [](std::uint32_t) { return true; });
}

// |found ∩ truth| / |truth|
inline double overlap(const std::vector<std::uint32_t>& found, const std::vector<std::uint32_t>& truth) {
  // With nothing to find, the score counts as perfect, which also avoids dividing 0 by 0.
  if (truth.empty()) return 1.0;
  std::size_t hit = 0;
  // Counts each truth id once even if `found` repeats it: found {1, 2, 2} against truth {2, 3}
  // gives 1 hit and 0.5.
  for (auto id : truth) hit += std::count(found.begin(), found.end(), id) > 0;
  return static_cast<double>(hit) / static_cast<double>(truth.size());
}

}  // namespace ruvonex::vector::hnsw::testing
