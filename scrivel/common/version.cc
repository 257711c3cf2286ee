/*
 * Writes the version record as fixed-order JSON, reads it back through the JSON reader, and holds
 * the engine's own record as a shared constant.
 */
#include "scrivel/common/version.h"

#include <array>
#include <string_view>

#include "scrivel/common/json_reader.h"

namespace scrivel::common {
namespace {

// from_json asks for fields by index into this list, so its order must match the member order of
// Version.
constexpr std::array<std::string_view, 4> FIELDS = {"major", "minor", "patch", "index_format_version"};

}  // namespace

std::string Version::to_json() const {
  return "{\"major\":" + std::to_string(major) + ",\"minor\":" + std::to_string(minor) +
         ",\"patch\":" + std::to_string(patch) + ",\"index_format_version\":" + std::to_string(index_format_version) +
         "}";
}

Version Version::from_json(std::string_view json_text) {
  try {
    const JsonNode node = parse_json(json_text);
    const JsonRecord record(node, "struct Version", FIELDS);
    return Version{read_u32(record.require(0)), read_u32(record.require(1)), read_u32(record.require(2)),
                   read_u32(record.require(3))};
  } catch (const JsonReadError& error) {
    // Syntax and field errors both leave as an I/O error, so callers need no knowledge of the JSON
    // reader's own type.
    throw error.to_io_error();
  }
}

const Version& version() {
  static const Version VERSION{0, 26, 0, 7};
  return VERSION;
}

}  // namespace scrivel::common
