// Reads values of the compact field encoding (see writer.h) from a byte span,
// checking every length against the bytes that remain.
//
// Every method throws DecodeError instead of reading past the end, and a
// count is accepted only when the remaining bytes could hold that many
// elements of their smallest encoded size, so a corrupt count never causes a
// large allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/byte_reader.h"
#include "src/types/compact/error.h"

namespace ruvonex::types::compact {

class Reader {
 public:
  // The bytes must outlive the reader and every span it returns.
  explicit Reader(std::span<const std::uint8_t> data);

  std::uint8_t u8();
  bool boolean();
  // Unsigned LEB128 limited to the width of the type: a u64 takes at most 10
  // bytes (the last at most 1), a u32 at most 5 (the last below 16), a u16
  // at most 3 (the last below 4).
  std::uint64_t varint_u64();
  std::uint32_t varint_u32();
  std::uint16_t varint_u16();
  std::int64_t zigzag_i64();
  float f32();
  double f64();
  // True when an optional value follows.
  bool option_tag();
  // An enum index that must be below variant_count.
  std::uint32_t enum_index(std::uint32_t variant_count);
  // A sequence or map count; min_element_size is the smallest number of bytes
  // one element can take (at least 1).
  std::size_t count(std::size_t min_element_size);
  // A length-prefixed byte string, as a view into the input.
  std::span<const std::uint8_t> bytes();
  // A length-prefixed UTF-8 string.
  std::string string();
  // The same, checked alike, as a view into the input.
  std::string_view string_view();
  // n raw bytes.
  std::span<const std::uint8_t> take(std::size_t n);

  std::size_t position() const { return in_.position(); }
  std::size_t remaining() const { return in_.remaining(); }

 private:
  std::uint64_t varint(unsigned max_bytes, std::uint8_t last_byte_limit);

  base::ByteReader in_;
};

}  // namespace ruvonex::types::compact
