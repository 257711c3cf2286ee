#include "scrivel/sstable/vint.h"

#include "scrivel/common/io_error.h"

namespace scrivel::sstable::vint {

std::size_t serialize(std::uint64_t value, std::uint8_t* buffer) {
  std::size_t n = 0;
  while (value >= 0x80) {
    buffer[n++] = static_cast<std::uint8_t>(value) | 0x80;
    value >>= 7;
  }
  buffer[n++] = static_cast<std::uint8_t>(value);
  return n;
}

void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>* out) {
  std::uint8_t buffer[MAX_LEN];
  const std::size_t n = serialize(value, buffer);
  out->insert(out->end(), buffer, buffer + n);
}

std::pair<std::size_t, std::uint64_t> deserialize_read(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    const unsigned shift = 7 * static_cast<unsigned>(i);
    if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    ++i;
    if ((b & 0x80) == 0) break;
  }
  return {i, value};
}

std::uint64_t read_complete_slow(std::span<const std::uint8_t> bytes, std::size_t* pos) {
  const auto [used, value] = deserialize_read(bytes.subspan(*pos));
  if (used == 0 || used > MAX_LEN || (bytes[*pos + used - 1] & 0x80) != 0) {
    throw common::IoError(common::IoErrorKind::InvalidData, "truncated LEB128 value in SSTable");
  }
  *pos += used;
  return value;
}

}  // namespace scrivel::sstable::vint
