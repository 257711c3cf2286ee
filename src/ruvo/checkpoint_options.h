// The serialized secondary structures a checkpoint stores in the main file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ruvonex::ruvo::file {

// The multi-vector encoder settings kept in the configuration map.
struct PersistedMuveraConfig {
  std::uint8_t repetitions = 0;
  std::uint8_t partition_bits = 0;
  std::uint64_t seed = 0;
  std::uint64_t token_dim = 0;
  std::optional<std::uint8_t> d_proj;
  std::optional<std::uint8_t> pool_factor;
  std::optional<std::uint64_t> max_tokens;

  bool operator==(const PersistedMuveraConfig&) const = default;
};

// Borrowed blobs; each must stay alive for the checkpoint call. A blob left
// out is dropped from the rewritten main file.
struct CheckpointOptions {
  using Bytes = std::optional<std::span<const std::uint8_t>>;
  Bytes hnsw_bytes;            // written as the IndexMetadata data segment
  Bytes metadata_index_bytes;
  Bytes multivec_bytes;        // written as the MultiVectors data segment
  Bytes multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  Bytes sparse_index_bytes;
  Bytes edge_store_bytes;
  // The slots were renumbered (compacted) since the last checkpoint, so the
  // rows of P.vecs no longer belong to the main file's ids. checkpoint_full
  // then first commits a main file that carries the vectors itself: no
  // moment of the checkpoint pairs the old ids with the new rows.
  bool slots_renumbered = false;
};

}  // namespace ruvonex::ruvo::file
