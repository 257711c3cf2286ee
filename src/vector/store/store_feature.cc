#include "src/vector/store/store_feature.h"

namespace ruvonex::vector::store {

void FeatureBlobs::lend_to(ruvo::file::CheckpointOptions& options) const {
  if (multivec_bytes) options.multivec_bytes = *multivec_bytes;
  if (multivec_offsets) options.multivec_offsets = *multivec_offsets;
  options.multivec_config = multivec_config;
  if (sparse_index_bytes) options.sparse_index_bytes = *sparse_index_bytes;
  if (edge_store_bytes) options.edge_store_bytes = *edge_store_bytes;
}

}  // namespace ruvonex::vector::store
