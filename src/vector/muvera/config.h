// The configuration of a multi-vector store's encoder and token pooling, and
// the configuration-map keys a database file keeps it under.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvonex::vector::muvera {

struct MultiVectorConfig {
  std::uint8_t repetitions = 8;     // independent partitionings; one encoding block each
  std::uint8_t partition_bits = 4;  // hyperplanes per repetition; 2^bits partitions
  std::optional<std::uint8_t> d_proj = 16;  // tokens are first projected to this many dimensions
  std::uint64_t seed = 42;                  // seed of every random matrix
  std::optional<std::uint8_t> pool_factor;  // k-means pooling ratio at insert; not read by the encoder
  std::optional<std::uint64_t> max_tokens;  // largest pooled token count per record; not read by the encoder

  friend bool operator==(const MultiVectorConfig&, const MultiVectorConfig&) = default;
};

inline constexpr std::string_view CONFIG_KEY_REPETITIONS = "muvera_repetitions";
inline constexpr std::string_view CONFIG_KEY_PARTITION_BITS = "muvera_partition_bits";
inline constexpr std::string_view CONFIG_KEY_SEED = "muvera_seed";
inline constexpr std::string_view CONFIG_KEY_TOKEN_DIM = "muvera_token_dim";
inline constexpr std::string_view CONFIG_KEY_D_PROJ = "muvera_d_proj";
inline constexpr std::string_view CONFIG_KEY_POOL_FACTOR = "muvera_pool_factor";
inline constexpr std::string_view CONFIG_KEY_MAX_TOKENS = "muvera_max_tokens";

// A configuration together with the token dimension it was built for: what a
// database file remembers of its encoder.
struct StoredMultiVectorConfig {
  MultiVectorConfig config;
  std::uint64_t token_dim = 0;

  friend bool operator==(const StoredMultiVectorConfig&, const StoredMultiVectorConfig&) = default;
};

// The configuration-map entries to set: the four fixed keys always, each
// optional key only when its field is set (an unset one leaves the map's
// earlier value alone).
std::vector<std::pair<std::string_view, std::uint64_t>> config_entries(
    const StoredMultiVectorConfig& stored);

// Reads a stored configuration back through `lookup` (the map's value for a
// key, or nothing). Nothing unless all four fixed keys are present; the 8-bit
// fields take the low 8 bits of their values.
std::optional<StoredMultiVectorConfig> config_from_entries(
    const std::function<std::optional<std::uint64_t>(std::string_view)>& lookup);

}  // namespace ruvonex::vector::muvera
