// Per-query options of the store's search entry points.
#pragma once

#include <cstddef>
#include <optional>

#include "src/vector/store/filter.h"

namespace ruvonex::vector::store::input {

// Whether a multi-vector search re-scores its candidates by exact MaxSim.
struct Rerank {
  enum class Mode : std::uint8_t { Off, On, Factor };

  static constexpr std::size_t DEFAULT_FACTOR = 20;  // candidates per wanted hit under On

  Mode mode = Mode::Off;
  std::size_t factor = 0;  // candidates per wanted hit; read only under Factor

  static Rerank off() { return {}; }
  static Rerank on() { return {Mode::On, 0}; }
  static Rerank with_factor(std::size_t n) { return {Mode::Factor, n}; }

  // The candidate factor of On and Factor.
  std::size_t candidate_factor() const { return mode == Mode::Factor ? factor : DEFAULT_FACTOR; }
};

struct SearchOptions {
  std::optional<std::size_t> ef;
  std::optional<MetadataFilter> filter;
  std::optional<float> max_distance;
  Rerank rerank;
};

}  // namespace ruvonex::vector::store::input
