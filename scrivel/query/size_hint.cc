/*
 * Turns the sizes of several doc sets into one guess for their intersection or union, treating
 * each hint divided by num_docs as a probability. Both functions work in double and round before
 * clamping to 32 bits.
 */
#include "scrivel/query/size_hint.h"

#include <algorithm>
#include <cmath>

namespace scrivel::query::size_hint {
namespace {

std::uint32_t clamp_to_u32(double value) {
  return static_cast<std::uint32_t>(std::clamp(value, 0.0, 4294967295.0));
}

}  // namespace

std::uint32_t estimate_intersection(std::span<const std::uint32_t> hints, std::uint32_t num_docs) {
  if (num_docs == 0 || hints.empty()) return 0;
  const double n = num_docs;
  double est = hints[0];
  double smallest = hints[0];
  double factor = 1.3;
  for (std::size_t i = 1; i < hints.size(); ++i) {
    // The factor runs 1.2, 1.1, then stays at 1.0: hints 100 and 50 of 1000 documents give 100 *
    // 0.05 * 1.2 = 6.
    factor = std::max(factor - 0.1, 1.0);
    smallest = std::min(smallest, static_cast<double>(hints[i]));
    est = est * ((hints[i] / n) * factor);
  }
  const double r = std::round(est);
  return clamp_to_u32(std::isnan(r) ? smallest : std::min(smallest, r));
}

std::uint32_t estimate_union(std::span<const std::uint32_t> hints, std::uint32_t num_docs) {
  const double n = num_docs;
  double p = 1.0;
  // Hints 500 and 500 of 1000 give p = 0.6 * 0.6 = 0.36, hence 640.
  for (const std::uint32_t h : hints) p = p * ((h / n) * -0.8 + 1.0);
  const double est = std::round((1.0 - p) * n);
  return clamp_to_u32(std::isnan(est) ? n : std::min(n, est));
}

}  // namespace scrivel::query::size_hint
