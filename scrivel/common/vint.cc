/*
 * Encodes and decodes integers as 7-bit groups whose final byte has the high bit set. The 64- and
 * 128-bit encoders shift one group out per step, while the 32-bit encoder spreads all groups
 * inside one word. The 32-bit readers look at no more than five bytes.
 */
#include "scrivel/common/vint.h"

#include "src/base/endian.h"

namespace scrivel::common {

IoError VInt::vint_eof() { return IoError(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"); }

std::size_t VInt::serialize_into(std::uint64_t value, std::uint8_t (&buf)[MAX_LEN]) {
  if (value < (1u << 7)) {
    buf[0] = static_cast<std::uint8_t>(value | 0x80);
    return 1;
  }
  if (value < (1u << 14)) {
    buf[0] = static_cast<std::uint8_t>(value & 0x7F);
    buf[1] = static_cast<std::uint8_t>((value >> 7) | 0x80);
    return 2;
  }
  std::size_t n = 0;
  // 16384 leaves two zero groups and then 1, giving 00 00 81. A 64-bit value has at most ten
  // groups, so buf cannot overflow.
  while (value >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value | 0x80);
  return n;
}

void VInt::serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>* out) {
  std::uint8_t buf[MAX_LEN];
  const std::size_t n = serialize_into(value, buf);
  out->insert(out->end(), buf, buf + n);
}

Bytes serialize_vint_u32(std::uint32_t value, std::uint8_t (&buf)[8]) {
  const std::uint64_t v = value;
  // Moves group k from bit 7k to bit 8k, leaving each byte's high bit clear; 300 becomes 0x022C.
  // The fifth mask is 0xF because only 4 of the 32 bits remain.
  const std::uint64_t groups = (v & 0x7F) | ((v & (0x7Full << 7)) << 1) | ((v & (0x7Full << 14)) << 2) |
                               ((v & (0x7Full << 21)) << 3) | ((v & (0xFull << 28)) << 4);
  std::size_t n;
  if (value < (1u << 7)) {
    n = 1;
  } else if (value < (1u << 14)) {
    n = 2;
  } else if (value < (1u << 21)) {
    n = 3;
  } else if (value < (1u << 28)) {
    n = 4;
  } else {
    n = 5;
  }
  // Sets the stop bit in byte n - 1: for 300, 0x822C is stored as 2C 82. All eight bytes of buf
  // are overwritten, and the returned view points into buf, so it must not outlive it.
  ruvonex::base::store_le<std::uint64_t>(buf, groups | (0x80ull << (8 * (n - 1))));
  return Bytes(buf, n);
}

void serialize_vint_u128(u128 value, std::vector<std::uint8_t>* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<std::uint8_t>(value & 0x7F));
    value >>= 7;
  }
  out->push_back(static_cast<std::uint8_t>(value | 0x80));
}

std::pair<std::uint32_t, std::size_t> read_u32_vint_no_advance(Bytes data) {
  std::uint32_t result = 0;
  const std::size_t limit = data.size() < 5 ? data.size() : 5;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t byte = data[i];
    // The fifth byte is shifted by 28, so only its low 4 bits fit; higher ones drop off without an
    // error.
    result |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if (byte & 0x80) return {result, i + 1};
  }
  throw IoError(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32");
}

std::uint32_t read_u32_vint(Bytes& data) {
  const auto [value, len] = read_u32_vint_no_advance(data);
  // Reached only after a successful decode; on a throw the caller's cursor has not moved.
  data = data.subspan(len);
  return value;
}

std::size_t vint_len(Bytes data) {
  const std::size_t limit = data.size() < 5 ? data.size() : 5;
  for (std::size_t i = 0; i < limit; ++i) {
    if (data[i] & 0x80) return i + 1;
  }
  return 0;
}

}  // namespace scrivel::common
