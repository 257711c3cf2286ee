// CRC-32 (IEEE 802.3, reflected, as zlib computes it) over any number of bytes.
#pragma once

#include <cstdint>
#include <span>

namespace ruvonex::base {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace ruvonex::base
