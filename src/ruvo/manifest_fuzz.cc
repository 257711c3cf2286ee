// Decodes arbitrary bytes as a manifest, with the record table as maps and
// as views. The only acceptable failure is DecodeError, both forms must
// refuse the same bytes, and the views applied in order must give the maps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "src/ruvo/manifest.h"
#include "src/types/compact/error.h"

namespace {

using namespace ruvonex::ruvo::manifest;

std::optional<RuvoManifest> decode(std::span<const std::uint8_t> bytes, RecordTable table) {
  try {
    return RuvoManifest::decode(bytes, ReverseIds::Skip, table);
  } catch (const ruvonex::types::compact::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::optional<RuvoManifest> maps = decode(bytes, RecordTable::Maps);
  const std::optional<RuvoManifest> views = decode(bytes, RecordTable::Views);
  if (maps.has_value() != views.has_value()) __builtin_trap();
  if (!maps) return 0;
  std::unordered_map<std::string, std::uint32_t> ids;
  for (const IdView& view : views->id_views) ids.insert_or_assign(std::string(view.id), view.slot);
  std::unordered_map<std::uint32_t, std::string> metadata;
  for (const MetadataView& view : views->metadata_views) {
    metadata.insert_or_assign(view.slot, std::string(view.json));
  }
  if (ids != maps->id_to_index || metadata != maps->metadata) __builtin_trap();
  if (!views->id_to_index.empty() || !views->metadata.empty()) __builtin_trap();
  return 0;
}
