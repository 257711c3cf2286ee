#include "src/base/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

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

std::uint32_t crc32_parallel(std::span<const std::uint8_t> bytes) {
  // Pieces large enough that joining them (a few microseconds each) costs
  // nothing beside hashing them.
  constexpr std::size_t PIECE = std::size_t{4} << 20;
  if (bytes.size() <= PIECE) return crc32(bytes);
  const std::size_t pieces = (bytes.size() + PIECE - 1) / PIECE;
  std::vector<std::uint32_t> crcs(pieces);
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t i) {
    crcs[i] = crc32(bytes.subspan(i * PIECE, std::min(PIECE, bytes.size() - i * PIECE)));
  });
  uLong value = crcs[0];
  for (std::size_t i = 1; i < pieces; ++i) {
    const std::size_t length = std::min(PIECE, bytes.size() - i * PIECE);
    value = ::crc32_combine(value, crcs[i], static_cast<z_off_t>(length));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace ruvonex::base
