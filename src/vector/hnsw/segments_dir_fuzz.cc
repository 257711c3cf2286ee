// Reads arbitrary bytes both as "manifest.json" and as "pending_merge.meta".
// The only acceptable failure is the HNSWError of refused text; what reads
// must write text that reads back to the same contents.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/segments_dir.h"

namespace {

using namespace ruvonex::vector::hnsw;
using segment_manager::ManifestContents;
using segment_manager::PendingMergeRecord;

void check_manifest(std::string_view text) {
  ManifestContents manifest;
  try {
    manifest = segment_manager::parse_manifest(text, "manifest.json");
  } catch (const HNSWError&) {
    return;
  }
  // A threshold that is not finite is written as null, which reads back as
  // the default.
  float& threshold = manifest.merge_policy.size_ratio_threshold;
  if (!std::isfinite(threshold)) threshold = segment_manager::merge::MergePolicy{}.size_ratio_threshold;
  const std::string written = segment_manager::manifest_text(manifest);
  if (segment_manager::manifest_text(segment_manager::parse_manifest(written, "manifest.json")) != written) {
    __builtin_trap();
  }
}

void check_pending_merge(std::string_view text) {
  PendingMergeRecord record;
  try {
    record = segment_manager::parse_pending_merge(text);
  } catch (const HNSWError&) {
    return;
  }
  const PendingMergeRecord again = segment_manager::parse_pending_merge(segment_manager::pending_merge_text(record));
  if (again.merged_segment_id != record.merged_segment_id || again.source_ids != record.source_ids ||
      again.total_vectors != record.total_vectors) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_manifest(text);
  check_pending_merge(text);
  return 0;
}
