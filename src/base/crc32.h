// CRC-32 (IEEE 802.3, reflected, as zlib computes it) over any number of bytes.
#pragma once

#include <cstdint>
#include <span>

namespace ruvonex::base {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// The CRC-32 of the bytes a crc was taken over followed by `bytes`:
// crc32_extend(crc32(a), b) == crc32(a then b), and crc32_extend(0, b) == crc32(b).
std::uint32_t crc32_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// crc32(bytes), computed in pieces on the process's work-stealing pool and
// joined: for whole files checked at open, where one core's pass would be
// most of the open's time.
std::uint32_t crc32_parallel(std::span<const std::uint8_t> bytes);

}  // namespace ruvonex::base
