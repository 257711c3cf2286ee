// Appends values in the compact field encoding to a byte vector.
//
// Unsigned integers, lengths and counts are unsigned LEB128; signed integers
// are zigzag LEB128; floats are little-endian IEEE; a bool or byte is one
// byte; an optional value is a tag byte 0 or 1 followed by the value; an enum
// is the LEB128 index of its variant; strings, byte strings and sequences are
// a LEB128 length or count followed by their elements. Structures are their
// fields in declaration order, with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ruvonex::types::compact {

class Writer {
 public:
  // *out must outlive the writer; bytes are appended after its current end.
  explicit Writer(std::vector<std::uint8_t>* out) : out_(out) {}

  void put_u8(std::uint8_t v) { out_->push_back(v); }
  void put_bool(bool v) { out_->push_back(v ? 1 : 0); }
  void put_varint(std::uint64_t v);
  void put_zigzag(std::int64_t v);
  void put_f32(float v);
  void put_f64(double v);
  // Tag of an optional value: 1 when the value follows, 0 when it is absent.
  void put_option_tag(bool present) { put_bool(present); }
  void put_enum(std::uint32_t index) { put_varint(index); }
  // Count of the elements of a sequence or map that follow.
  void put_count(std::size_t n) { put_varint(n); }
  // Length-prefixed bytes or text.
  void put_bytes(std::span<const std::uint8_t> bytes);
  void put_string(std::string_view text);

 private:
  std::vector<std::uint8_t>* const out_;  // not owned
};

// The number of bytes put_varint writes for v.
std::size_t varint_size(std::uint64_t v);

}  // namespace ruvonex::types::compact
