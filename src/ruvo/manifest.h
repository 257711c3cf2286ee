// The manifest of the main database file: the data segments, the record
// table (ids, slots, deleted set, metadata), the configuration map and the
// secondary-structure blobs, in the compact field encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/ruvo/bitmap.h"

namespace ruvonex::ruvo::manifest {

// Encoded as the declaration index (code minus 1).
enum class SegmentType : std::uint8_t {
  Vectors = 1,          // one record's vector; the node's position is its slot
  Neighbors = 2,        // declared only
  InterleavedNode = 3,  // declared only
  Metadata = 4,         // declared only
  IndexMetadata = 5,    // serialized vector-index bytes
  Manifest = 6,         // declared only
  MultiVectors = 7,     // multi-vector token storage
  SparseVectors = 8,    // declared only
};

struct NodeLocation {
  std::uint64_t offset = 0;  // absolute file offset
  std::uint32_t length = 0;
  SegmentType segment_type = SegmentType::Vectors;

  bool operator==(const NodeLocation&) const = default;
};

using Blob = std::vector<std::uint8_t>;
// The configuration map: the keys are listed in docs/storage_format.md.
using ConfigMap = std::map<std::string, std::uint64_t>;

// What decoding keeps of the record table's second map (slot to id), which
// repeats the first one reversed: opening a store rebuilds both from the
// first and need not build it.
enum class ReverseIds : std::uint8_t { Keep, Skip };

// How decoding hands out the record table's ids and metadata: as the maps
// id_to_index and metadata, or, for a caller that builds its own table in
// one pass, as the lists id_views and metadata_views in their encoded
// order, viewing the decoded bytes (valid while those bytes are), with the
// maps left empty. In a list a repeated id or slot counts at its last
// place, as in the map.
enum class RecordTable : std::uint8_t { Maps, Views };

struct IdView {
  std::string_view id;
  std::uint32_t slot = 0;
};

struct MetadataView {
  std::uint32_t slot = 0;
  std::string_view json;
};

struct RuvoManifest {
  std::vector<NodeLocation> nodes;
  std::optional<std::uint64_t> prev_manifest;  // never written
  std::uint32_t max_node_id = 0;               // largest slot in id_to_index
  Bitmap deleted;
  std::unordered_map<std::string, std::uint32_t> id_to_index;
  std::unordered_map<std::uint32_t, std::string> index_to_id;
  std::unordered_map<std::uint32_t, std::string> metadata;  // slot to compact JSON text
  std::optional<Blob> metadata_index;
  ConfigMap config;
  std::optional<Blob> multivec_offsets;
  std::optional<Blob> sparse_index_bytes;
  std::optional<Blob> edge_store_bytes;
  // RecordTable::Views only; see there.
  std::vector<IdView> id_views;
  std::vector<MetadataView> metadata_views;

  // Encodes the fields in declaration order.
  std::vector<std::uint8_t> encode() const;
  // Decodes an encoded manifest; bytes after the last field are ignored and a
  // repeated map key keeps its later value. Throws compact::DecodeError with
  // a one-line description of the fault. With ReverseIds::Skip the slot to
  // id map is checked as with Keep but left empty. encode() writes the maps,
  // never the views.
  static RuvoManifest decode(std::span<const std::uint8_t> bytes,
                             ReverseIds reverse_ids = ReverseIds::Keep,
                             RecordTable table = RecordTable::Maps);
};

// The first node of the given type whose range lies inside a file of
// file_length bytes (end not overflowing), or nothing.
std::optional<NodeLocation> first_node_inside(const std::vector<NodeLocation>& nodes,
                                              SegmentType type, std::uint64_t file_length);

}  // namespace ruvonex::ruvo::manifest
