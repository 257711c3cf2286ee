// LEB128: the variable-length unsigned integer used everywhere inside an
// SSTable and its block index. Seven bits per byte, least significant group
// first; every byte but the last has its high bit set. (The engine's other
// files use the opposite high-bit sense; the two are never mixed.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace scrivel::sstable::vint {

inline constexpr std::size_t MAX_LEN = 10;

// Writes the encoding at the start of `buffer` (at least MAX_LEN bytes) and
// returns its length.
std::size_t serialize(std::uint64_t value, std::uint8_t* buffer);

// Appends the encoding to `out`.
void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>* out);

// Decodes from the front of `bytes`: returns (bytes used, value). Takes bytes
// until one has its high bit clear or the input ends; empty input gives (0, 0)
// and an unterminated run gives the bits gathered so far. Groups beyond the
// 64th bit are dropped.
std::pair<std::size_t, std::uint64_t> deserialize_read(std::span<const std::uint8_t> bytes);

// The multi-byte case of read_complete.
std::uint64_t read_complete_slow(std::span<const std::uint8_t> bytes, std::size_t* pos);

// Decodes one value at bytes[*pos] and moves *pos past it. A value cut off by
// the end of `bytes`, or longer than MAX_LEN bytes, is damage: an I/O error of
// kind invalid data. Values below 128, most of a block's, take the inline path.
inline std::uint64_t read_complete(std::span<const std::uint8_t> bytes, std::size_t* pos) {
  if (*pos < bytes.size() && bytes[*pos] < 0x80) return bytes[(*pos)++];
  return read_complete_slow(bytes, pos);
}

}  // namespace scrivel::sstable::vint
