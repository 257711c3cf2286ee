#include "scrivel/common/version.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "scrivel/common/io_error.h"

namespace scrivel::common {
namespace {

constexpr std::array<const char*, 4> FIELDS = {"major", "minor", "patch", "index_format_version"};

[[noreturn]] void fail(const std::string& message) { throw IoError(IoErrorKind::InvalidData, message); }

std::uint32_t field_value(const nlohmann::json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) return v.get<std::uint32_t>();
  if (v.is_number_integer() || v.is_number_unsigned()) fail("invalid value: integer `" + v.dump() + "`, expected u32");
  fail(std::string("invalid type: ") + v.type_name() + ", expected u32");
}

}  // namespace

std::string Version::to_json() const {
  return "{\"major\":" + std::to_string(major) + ",\"minor\":" + std::to_string(minor) +
         ",\"patch\":" + std::to_string(patch) + ",\"index_format_version\":" + std::to_string(index_format_version) +
         "}";
}

Version Version::from_json(std::string_view json_text) {
  // The parser keeps only the last of repeated keys; note repeats of the
  // record's own fields on the way.
  std::string duplicate;
  std::set<std::string> seen;
  const nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto key = parsed.get<std::string>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  const nlohmann::json value = nlohmann::json::parse(json_text, watch, false);
  if (value.is_discarded()) fail("malformed JSON for struct Version");
  Version v;
  std::uint32_t* slots[4] = {&v.major, &v.minor, &v.patch, &v.index_format_version};
  if (value.is_array()) {
    if (value.size() < 4) fail("invalid length " + std::to_string(value.size()) + ", expected struct Version with 4 elements");
    if (value.size() > 4) fail("trailing elements in struct Version");
    for (std::size_t i = 0; i < 4; ++i) *slots[i] = field_value(value[i]);
    return v;
  }
  if (!value.is_object()) fail(std::string("invalid type: ") + value.type_name() + ", expected struct Version");
  for (const char* f : FIELDS) {
    if (duplicate == f) fail("duplicate field `" + duplicate + "`");
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const auto it = value.find(FIELDS[i]);
    if (it == value.end()) fail(std::string("missing field `") + FIELDS[i] + "`");
    *slots[i] = field_value(*it);
  }
  return v;
}

const Version& version() {
  static const Version VERSION{0, 26, 0, 7};
  return VERSION;
}

}  // namespace scrivel::common
