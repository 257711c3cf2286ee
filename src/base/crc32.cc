#include "src/base/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace ruvonex::base {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_extend(0, bytes); }

std::uint32_t crc32_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  uLong value = crc;
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  constexpr std::size_t CHUNK = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), CHUNK);
    value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace ruvonex::base
