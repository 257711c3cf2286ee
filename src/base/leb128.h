// Unsigned LEB128: a number cut into groups of 7 bits, least significant
// group first, one group per byte; every byte but the last has its high bit
// (0x80) set. 0 is 00, 127 is 7F, 128 is 80 01, 300 is AC 02; a 64-bit value
// takes at most LEB128_MAX_BYTES bytes.
//
// The one coder of the compact field encoding and of the text engine's
// SSTables. The reader reports what went wrong instead of throwing, so that
// each format keeps its own error for a value cut short or too long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ruvonex::base {

inline constexpr std::size_t LEB128_MAX_BYTES = 10;

// Writes v at the start of buffer, which has room for LEB128_MAX_BYTES
// bytes; returns the number written.
inline std::size_t write_leb128(std::uint64_t v, std::uint8_t* buffer) {
  std::size_t n = 0;
  while (v >= 0x80) {
    buffer[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  buffer[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// Appends the encoding of v to *out.
inline void put_leb128(std::vector<std::uint8_t>* out, std::uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<std::uint8_t>(v));
}

// The number of bytes the encoding of v takes.
inline std::size_t leb128_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

enum class Leb128Fault {
  none,
  truncated,  // the bytes end before a byte with its high bit clear
  overlong,   // the value's last allowed byte is out of range
};

struct Leb128Read {
  std::uint64_t value = 0;  // the groups read; on a fault, those read before it
  std::size_t length = 0;   // bytes read, the faulty one included
  Leb128Fault fault = Leb128Fault::none;
};

// Decodes the value at the front of bytes. It may take at most max_bytes
// bytes, and the max_bytes-th, if reached, must be below last_byte_limit
// (0x80 allows any final byte; groups past the 64th bit are then dropped).
// A value that the bytes cut short is truncated even when it would also
// have been too long.
inline Leb128Read read_leb128(std::span<const std::uint8_t> bytes, std::size_t max_bytes,
                              std::uint8_t last_byte_limit) {
  Leb128Read r;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (i == bytes.size()) {
      r.fault = Leb128Fault::truncated;
      return r;
    }
    const std::uint8_t b = bytes[i];
    r.length = i + 1;
    if (i + 1 == max_bytes && b >= last_byte_limit) {
      r.fault = Leb128Fault::overlong;
      return r;
    }
    if (i < LEB128_MAX_BYTES) r.value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return r;
  }
  r.fault = Leb128Fault::overlong;
  return r;
}

}  // namespace ruvonex::base
