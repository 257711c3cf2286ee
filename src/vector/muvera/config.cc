/*
 * Converts a stored encoder configuration to key and number pairs and back. config_entries leaves
 * unset optional fields out, and config_from_entries treats a missing optional key as unset, so a
 * configuration survives a round trip through an initially empty map.
 */
#include "src/vector/muvera/config.h"

namespace ruvonex::vector::muvera {

std::vector<std::pair<std::string_view, std::uint64_t>> config_entries(
    const StoredMultiVectorConfig& stored) {
  const MultiVectorConfig& c = stored.config;
  std::vector<std::pair<std::string_view, std::uint64_t>> entries = {
      {CONFIG_KEY_REPETITIONS, c.repetitions},
      {CONFIG_KEY_PARTITION_BITS, c.partition_bits},
      {CONFIG_KEY_SEED, c.seed},
      {CONFIG_KEY_TOKEN_DIM, stored.token_dim},
  };
  if (c.d_proj) entries.emplace_back(CONFIG_KEY_D_PROJ, *c.d_proj);
  if (c.pool_factor) entries.emplace_back(CONFIG_KEY_POOL_FACTOR, *c.pool_factor);
  if (c.max_tokens) entries.emplace_back(CONFIG_KEY_MAX_TOKENS, *c.max_tokens);
  return entries;
}

std::optional<StoredMultiVectorConfig> config_from_entries(
    const std::function<std::optional<std::uint64_t>(std::string_view)>& lookup) {
  const auto repetitions = lookup(CONFIG_KEY_REPETITIONS);
  const auto partition_bits = lookup(CONFIG_KEY_PARTITION_BITS);
  const auto seed = lookup(CONFIG_KEY_SEED);
  const auto token_dim = lookup(CONFIG_KEY_TOKEN_DIM);
  if (!repetitions || !partition_bits || !seed || !token_dim) return std::nullopt;
  // Keeps the value modulo 256, so 0x104 reads back as 4 rather than being refused.
  auto low8 = [](std::uint64_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  StoredMultiVectorConfig stored;
  stored.token_dim = *token_dim;
  MultiVectorConfig& c = stored.config;
  c.repetitions = low8(*repetitions);
  c.partition_bits = low8(*partition_bits);
  c.seed = *seed;
  // The field defaults to 16, so without this reset a configuration stored without the key would
  // read back with a 16-dimension projection.
  c.d_proj.reset();
  if (const auto d_proj = lookup(CONFIG_KEY_D_PROJ)) c.d_proj = low8(*d_proj);
  if (const auto pool_factor = lookup(CONFIG_KEY_POOL_FACTOR)) c.pool_factor = low8(*pool_factor);
  // Taken whole, like the seed and token dimension, since the field is 64 bits wide.
  c.max_tokens = lookup(CONFIG_KEY_MAX_TOKENS);
  return stored;
}

}  // namespace ruvonex::vector::muvera
