// How a multi-vector store's encoder settings are written to its files.
#pragma once

#include "src/ruvo/checkpoint_options.h"
#include "src/vector/muvera/encoder.h"

namespace ruvonex::vector::store {

inline ruvo::file::PersistedMuveraConfig persisted_muvera_config(
    const muvera::MuveraEncoder& encoder) {
  const muvera::MultiVectorConfig& config = encoder.config();
  return {config.repetitions, config.partition_bits, config.seed, encoder.token_dimension(),
          config.d_proj, config.pool_factor, config.max_tokens};
}

}  // namespace ruvonex::vector::store
