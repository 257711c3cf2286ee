// The segment file: one frozen segment on disk, read back without copying its
// graph. The byte layout (all integers little-endian):
//
//   0        8   magic "RVSEG\0\0\0"
//   8        4   format version (3 written; 1, 2 and 3 read)
//   12       8   segment id
//   20       1   entry-point flag (1 = present), then the u32 entry point if 1
//   ..       4+ML  metric block (compact encoding: variant index)
//   ..       4+PL  parameter block (compact encoding of HNSWParams)
//   ..       28  seven u32: node count, node size, neighbours offset, vector
//                offset, metadata offset, dimensions, level-0 capacity
//   ..       P   zeros up to a multiple of 64 (versions 2 and 3)
//   D        count × node size: the node records, byte for byte as in memory
//   ..       8+A auxiliary section: storage mode, trained flag, SQ8 scale and
//                offset, norms, code sums, 36 retired zero bytes
//   ..       8+U upper-neighbour region: 16-byte header, 16 bytes per node
//                (u64 payload offset, u32 level count, 4 zero bytes), then per
//                node with levels, per level a u32 count and that many u32 ids
//
// The reader trusts nothing: it refuses a file whose layout disagrees with
// its parameters, whose counts reach past the bytes present, or whose graph
// links to a node that does not exist, with an error naming the file.
//
// Format: docs/segments_format.md
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "src/types/metric.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/types.h"

namespace ruvonex::vector::hnsw::segment_persistence {

using ruvonex::types::Metric;
using segment::FrozenSegment;
using types::HNSWParams;

inline constexpr char SEGMENT_MAGIC[8] = {'R', 'V', 'S', 'E', 'G', '\0', '\0', '\0'};
inline constexpr std::uint32_t SEGMENT_VERSION = 3;
// Largest metric or parameter block.
inline constexpr std::size_t MAX_HEADER_BLOCK = 4096;
// Largest auxiliary section or upper-neighbour region.
inline constexpr std::uint64_t MAX_SECTION_SIZE = 1073741824;
// Largest count of norms, code sums or retired items.
inline constexpr std::uint64_t MAX_AUX_COUNT = 1000000000;

struct SegmentHeader {
  std::uint32_t version = 0;
  std::uint64_t id = 0;
  std::optional<std::uint32_t> entry_point;
  Metric distance_fn = Metric::L2;
  HNSWParams params;
  std::size_t len = 0;
  std::size_t node_size = 0;
  std::size_t neighbors_offset = 0;
  std::size_t vector_offset = 0;
  std::size_t metadata_offset = 0;
  std::size_t dimensions = 0;
  std::size_t max_neighbors = 0;
  std::size_t data_offset = 0;  // where the node block starts
};

// Parses the header at the start of `file`. `name` is quoted in errors.
// Throws HNSWError (Storage, Serialization).
SegmentHeader parse_header(std::span<const std::byte> file, const std::string& name);

// Writes `segment` as a segment file at `path` (see FrozenSegment::save).
void save_segment(const FrozenSegment& segment, const std::filesystem::path& path);

// Builds a frozen segment over the bytes of a whole segment file, sharing
// `file`'s mapping for the node block and the upper-neighbour region.
// Throws HNSWError naming `name`.
FrozenSegment read_segment(const node_storage::Mapping& file, const std::string& name);
// A read-only mapping of the whole file at path, for read_segment; HNSWError
// (Io) naming the file when it cannot be mapped.
node_storage::Mapping map_segment_file(const std::filesystem::path& path);

}  // namespace ruvonex::vector::hnsw::segment_persistence
