// Hex text of byte strings for the schema and document tests: "81 00 0A".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/bytes.h"

namespace scrivel::schema {

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    // Written before every byte but the first, so there is no trailing space and empty input gives
    // an empty string.
    if (!out.empty()) out += ' ';
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

inline std::string hex(std::string_view bytes) { return hex(ruvonex::base::bytes_of(bytes)); }

inline std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  // Steps over two digits and a separator: "81 00" reads at 0 and 3. A lone last digit is skipped,
  // and adding to i avoids unsigned wraparound on empty text.
  for (std::size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace scrivel::schema
