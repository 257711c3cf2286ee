// The engine version record written, as JSON, into every index file footer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scrivel::common {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;

  // {"major":..,"minor":..,"patch":..,"index_format_version":..}, in this order.
  std::string to_json() const;
  // An object with the four keys (any order, others ignored) or an array of
  // four numbers. Failures throw the JSON reader's I/O error: "missing field
  // `minor` at line 1 column 46", "invalid length 3, expected struct Version
  // with 4 elements at line 1 column 8", ...
  static Version from_json(std::string_view json_text);

  friend bool operator==(const Version&, const Version&) = default;
};

// The engine's own version: 0.26.0, index format 7.
const Version& version();

}  // namespace scrivel::common

namespace scrivel {
using common::Version;
}  // namespace scrivel
