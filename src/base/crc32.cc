#include "src/base/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace ruvonex::base {

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_extend(0, bytes); }

std::uint32_t crc32_extend(std::uint32_t start, std::span<const std::uint8_t> bytes) {
  uLong crc = start;
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  constexpr std::size_t CHUNK = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), CHUNK);
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace ruvonex::base
