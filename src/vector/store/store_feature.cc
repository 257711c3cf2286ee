/*
 * Ties each blob key to its place in the main file through one table, used for both writing and
 * reading so that the two directions cannot disagree. Features put their blobs under a key,
 * lend_to hands them to a checkpoint, and at open FeatureRestore::blob finds them again by the
 * same key.
 */
#include "src/vector/store/store_feature.h"

#include <algorithm>
#include <array>

namespace ruvonex::vector::store {
namespace {

using ruvo::file::CheckpointOptions;
using ruvo::file::RuvoSnapshot;

// Where each key's blob lives: the checkpoint option that writes it and
// the snapshot field that an open reads it back from.
struct BlobPlace {
  BlobKey key;
  CheckpointOptions::Bytes CheckpointOptions::*written;
  std::optional<ruvo::file::Blob> RuvoSnapshot::*read;
};

constexpr std::array<BlobPlace, 4> BLOB_PLACES = {{
    {BlobKey::MultiVectors, &CheckpointOptions::multivec_bytes, &RuvoSnapshot::multivec_bytes},
    {BlobKey::MultiVectorOffsets, &CheckpointOptions::multivec_offsets, &RuvoSnapshot::multivec_offsets},
    {BlobKey::SparseIndex, &CheckpointOptions::sparse_index_bytes, &RuvoSnapshot::sparse_index_bytes},
    {BlobKey::EdgeStore, &CheckpointOptions::edge_store_bytes, &RuvoSnapshot::edge_store_bytes},
}};

// The search result is dereferenced without a check for the end, so every BlobKey must have a row
// in BLOB_PLACES; add the row together with the key.
const BlobPlace& place_of(BlobKey key) {
  return *std::find_if(BLOB_PLACES.begin(), BLOB_PLACES.end(),
                       [&](const BlobPlace& place) { return place.key == key; });
}

}  // namespace

void FeatureBlobs::put(BlobKey key, Blob blob) {
  for (auto& [held, bytes] : blobs) {
    if (held == key) {
      bytes = std::move(blob);
      return;
    }
  }
  blobs.emplace_back(key, std::move(blob));
}

const FeatureBlobs::Blob* FeatureBlobs::find(BlobKey key) const {
  for (const auto& [held, bytes] : blobs) {
    if (held == key) return &bytes;
  }
  return nullptr;
}

void FeatureBlobs::lend_to(CheckpointOptions& options) const {
  // Options of keys without a blob are left as they were.
  for (const auto& [key, bytes] : blobs) options.*(place_of(key).written) = bytes;
  options.multivec_config = multivec_config;
}

const FeatureBlobs::Blob* FeatureRestore::blob(BlobKey key) const {
  const std::optional<ruvo::file::Blob>& held = snapshot.*(place_of(key).read);
  return held ? &*held : nullptr;
}

}  // namespace ruvonex::vector::store
