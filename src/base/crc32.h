// CRC-32 (IEEE 802.3, reflected, as zlib computes it) over any number of bytes.
#pragma once

#include <cstdint>
#include <span>

namespace ruvonex::base {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// The CRC of the bytes behind `crc` followed by `bytes`: crc32_extend(crc32(a), b)
// == crc32(a + b), and crc32_extend(0, b) == crc32(b). For running checksums.
std::uint32_t crc32_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace ruvonex::base
