// The segments directory's own files besides the segment files:
//
//   "manifest.json"       configuration, counters, frozen segment ids and
//                         the CRC-32 of each segment file
//   "pending_merge.meta"  a background merge finished on disk, not yet applied
//   "segment_<id>.bin"    one frozen segment each (segment_persistence.h)
//
// Both JSON files are one object with keys in ascending byte order, printed
// with two-space indentation, and are replaced through "<name>.tmp", synced
// and renamed. Readers take a missing key, or a value of another type, as
// its default; integers count only when they are non-negative and whole.
//
// Format: docs/segments_format.md
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/vector/hnsw/merge_policy.h"
#include "src/vector/hnsw/segment_config.h"

namespace ruvonex::vector::hnsw::segment_manager {

inline constexpr const char* MANIFEST_FILE = "manifest.json";
inline constexpr const char* PENDING_MERGE_FILE = "pending_merge.meta";
// The largest manifest or merge record read.
inline constexpr std::size_t MAX_JSON_FILE_SIZE = 64u << 20;

// "segment_" + id in decimal + ".bin"
std::string segment_file_name(std::uint64_t id);
// The id of a name "segment_<decimal u64>.bin", else nothing.
std::optional<std::uint64_t> parse_segment_file_name(std::string_view name);

struct ManifestContents {
  SegmentConfig config;
  merge::MergePolicy merge_policy;
  std::uint64_t next_segment_id = 0;
  std::uint64_t generation = 0;
  std::vector<std::uint64_t> segment_ids;
  // "segment_crcs": the CRC-32 of each listed segment file by id. A manifest
  // written before the key lists none; a segment without one is read
  // unchecked.
  std::map<std::uint64_t, std::uint32_t> segment_crcs;
};

std::string manifest_text(const ManifestContents& manifest);
// Throws HNSWError (Storage) "Failed to parse manifest: {}" naming `name`
// for text that is not a JSON object or whose dimensions cannot be laid out.
ManifestContents parse_manifest(std::string_view text, const std::string& name);

struct PendingMergeRecord {
  std::uint64_t merged_segment_id = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> source_ids;
  std::uint64_t total_vectors = 0;  // the sources' node count together
};

std::string pending_merge_text(const PendingMergeRecord& record);
// Throws HNSWError (Storage) "Failed to parse pending_merge.meta: {}".
PendingMergeRecord parse_pending_merge(std::string_view text);

// Writes dir/"pending_merge.meta" through its ".tmp" name: written, synced,
// renamed (the temporary file removed when the rename fails). The directory
// is not synced. Throws HNSWError.
void write_pending_merge_record(const std::filesystem::path& dir, const PendingMergeRecord& record);

}  // namespace ruvonex::vector::hnsw::segment_manager
