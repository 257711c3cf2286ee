/*
 * Decodes values from a byte span, front to back, and reports faults as DecodeError. All reads
 * advance one shared cursor, so callers must ask for values in the order they were encoded.
 * Strings build on byte runs, and those on a checked count. Spans and views point into the
 * caller's data, which must outlive them.
 */
#include "src/types/compact/reader.h"

#include "src/base/bytes.h"
#include "src/base/leb128.h"
#include "src/base/utf8.h"

namespace ruvonex::types::compact {

namespace {

[[noreturn]] void end_of_buffer(const base::ShortRead&) { throw DecodeError(END_OF_BUFFER); }

}  // namespace

Reader::Reader(std::span<const std::uint8_t> data) : in_(data, end_of_buffer) {}

std::span<const std::uint8_t> Reader::take(std::size_t n) { return in_.take(n); }

std::uint8_t Reader::u8() { return in_.u8(); }

bool Reader::boolean() {
  const std::uint8_t b = u8();
  if (b > 1) throw DecodeError(BAD_BOOL);
  return b == 1;
}

std::uint64_t Reader::varint(unsigned max_bytes, std::uint8_t last_byte_limit) {
  const base::Leb128Read r = base::read_leb128(in_.rest(), max_bytes, last_byte_limit);
  if (r.fault == base::Leb128Fault::truncated) throw DecodeError(END_OF_BUFFER);
  if (r.fault != base::Leb128Fault::none) throw DecodeError(BAD_VARINT);
  // The cursor moves only after a valid read.
  in_.take(r.length);
  return r.value;
}

// The last byte may hold only the bits left over: nine bytes carry 63 of 64, so the tenth must be
// below 2; likewise 16 for 32 bits and 4 for 16.
std::uint64_t Reader::varint_u64() { return varint(10, 2); }
std::uint32_t Reader::varint_u32() { return static_cast<std::uint32_t>(varint(5, 16)); }
std::uint16_t Reader::varint_u16() { return static_cast<std::uint16_t>(varint(3, 4)); }

std::int64_t Reader::zigzag_i64() {
  const std::uint64_t u = varint_u64();
  // The low bit becomes a mask of all zeros or all ones: 4 gives 2, 3 gives 1 ^ ~0 = -2.
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

float Reader::f32() { return in_.f32(); }

double Reader::f64() { return in_.f64(); }

bool Reader::option_tag() {
  const std::uint8_t b = u8();
  if (b > 1) throw DecodeError(BAD_OPTION_TAG);
  return b == 1;
}

std::uint32_t Reader::enum_index(std::uint32_t variant_count) {
  const std::uint32_t index = varint_u32();
  if (index >= variant_count) {
    throw DecodeError("Found an enum index " + std::to_string(index) + " with only " +
                      std::to_string(variant_count) + " variants");
  }
  return index;
}

std::size_t Reader::count(std::size_t min_element_size) {
  const std::uint64_t n = varint_u64();
  if (min_element_size == 0) min_element_size = 1;
  // Dividing avoids the overflow that n * min_element_size could cause: 10 bytes left allow at
  // most 2 elements of 4 bytes.
  if (n > remaining() / min_element_size) throw DecodeError(END_OF_BUFFER);
  return static_cast<std::size_t>(n);
}

std::span<const std::uint8_t> Reader::bytes() { return take(count(1)); }

std::string_view Reader::string_view() {
  auto b = bytes();
  const std::string_view text = ruvonex::base::text_of(b);
  if (!base::is_valid_utf8(text)) throw DecodeError(INVALID_UTF8);
  return text;
}

std::string Reader::string() { return std::string(string_view()); }

}  // namespace ruvonex::types::compact
