// CRC-32 (IEEE 802.3, reflected, as zlib computes it) over any number of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ruvonex::base {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// The CRC-32 of the bytes a crc was taken over followed by `bytes`:
// crc32_extend(crc32(a), b) == crc32(a then b), and crc32_extend(0, b) == crc32(b).
std::uint32_t crc32_extend(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// The CRC-32 of a then b from crc32(a), crc32(b) and b's length, without
// the bytes: for CRCs of pieces taken apart.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);
// crc32(bytes), computed in pieces on the process's work-stealing pool and
// joined: for whole files checked at open, where one core's pass would be
// most of the open's time.
std::uint32_t crc32_parallel(std::span<const std::uint8_t> bytes);
// crc32 of the pieces one after another, computed in stretches on the pool
// as crc32_parallel: for content written from pieces that are never put
// together in one buffer.
std::uint32_t crc32_of_pieces(std::span<const std::span<const std::uint8_t>> pieces);
// The CRC-32 of the records of bytes at the given ascending indices, one
// after another, each record_size bytes long and lying inside bytes (the
// records at no index are left out): computed in pieces on the pool, as
// crc32_parallel.
std::uint32_t crc32_of_records(std::span<const std::uint8_t> bytes, std::size_t record_size,
                               std::span<const std::uint32_t> indices);

}  // namespace ruvonex::base
