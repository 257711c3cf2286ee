// The HNSW graph parameters, shared by the engine, the storage engine's
// header and the store; the one home of their defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ruvonex::types {

struct HNSWParams {
  std::size_t m = 16;                 // neighbours per node at levels ≥ 1; level 0 keeps 2·m
  std::size_t ef_construction = 100;  // beam width of the per-level search during insert
  float ml = 0.36067376f;             // level multiplier, 1 / ln 16
  std::uint64_t seed = 42;            // start state of the level generator
  std::uint8_t max_level = 8;         // node levels lie in 0 … max_level − 1
  bool use_quantized_construction = false;  // construction searches may use SQ8 distances

  std::size_t m_for_level(std::size_t level) const { return level == 0 ? 2 * m : m; }
  // The first failing check's message, or nothing when the parameters are valid.
  std::optional<std::string> validate() const;
};

// The search width a store uses when neither it nor the query sets one.
inline constexpr std::size_t DEFAULT_EF_SEARCH = 100;

}  // namespace ruvonex::types
