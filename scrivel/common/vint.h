// The engine's variable-length unsigned integer: 7-bit groups, least
// significant first, the high bit set on the LAST byte only (the reverse of
// LEB128, which only the SSTables use). 0 -> 80, 300 -> 2C 82.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"

namespace scrivel::common {

using u128 = unsigned __int128;

struct VInt {
  std::uint64_t value = 0;

  static constexpr std::size_t MAX_LEN = 10;

  // Writes the encoding at the start of `buf`; returns its length.
  static std::size_t serialize_into(std::uint64_t value, std::uint8_t (&buf)[MAX_LEN]);
  static void serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>* out);

  template <typename W>
  void serialize(W& out) const {
    std::uint8_t buf[MAX_LEN];
    write_all_to(out, Bytes(buf, serialize_into(value, buf)));
  }

  // Reads bytes up to and including the first one with the high bit set.
  // Running out first throws InvalidData "Reach end of buffer while reading
  // VInt". Groups beyond 64 bits of an over-long encoding are ignored.
  template <typename R>
  static std::uint64_t deserialize_u64(R& in) {
    std::uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
      std::uint8_t byte;
      if (read_some_from(in, std::span<std::uint8_t>(&byte, 1)) == 0) throw vint_eof();
      if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if (byte & 0x80) return result;
    }
  }
  template <typename R>
  static VInt deserialize(R& in) {
    return VInt{deserialize_u64(in)};
  }

  static IoError vint_eof();
};

struct VIntU128 {
  u128 value = 0;

  static constexpr std::size_t MAX_LEN = 19;

  template <typename W>
  void serialize(W& out) const;

  template <typename R>
  static VIntU128 deserialize(R& in) {
    u128 result = 0;
    unsigned shift = 0;
    for (;;) {
      std::uint8_t byte;
      if (read_some_from(in, std::span<std::uint8_t>(&byte, 1)) == 0) throw VInt::vint_eof();
      if (shift < 128) result |= static_cast<u128>(byte & 0x7F) << shift;
      shift += 7;
      if (byte & 0x80) return VIntU128{result};
    }
  }
};

// The (at most 5) bytes of a 32-bit value, built in one 64-bit word and stored
// into `buf`; returns the encoded prefix of `buf`.
Bytes serialize_vint_u32(std::uint32_t value, std::uint8_t (&buf)[8]);

// Appends the encoding of a 128-bit value.
void serialize_vint_u128(u128 value, std::vector<std::uint8_t>* out);

template <typename W>
void VIntU128::serialize(W& out) const {
  std::vector<std::uint8_t> bytes;
  serialize_vint_u128(value, &bytes);
  write_all_to(out, Bytes(bytes));
}

// Decodes one 32-bit value from the front of `data` (at most 5 bytes) and
// advances `data` past it. Data with no stop byte among its first five bytes
// throws InvalidData "Corrupted data. Invalid VInt 32".
std::uint32_t read_u32_vint(Bytes& data);

// The same without moving: {value, bytes used}.
std::pair<std::uint32_t, std::size_t> read_u32_vint_no_advance(Bytes data);

// One plus the position of the first stop byte among the first five bytes, or
// 0 when there is none.
std::size_t vint_len(Bytes data);

}  // namespace scrivel::common
