/*
 * Writes bitmaps in the portable roaring format and decodes them in two passes. validated_length
 * first walks the serialization without building anything, and only a nonzero length from it lets
 * readSafe build the bitmap, limited to that many bytes. A short read becomes a Truncated
 * exception and then length 0, so malformed and cut-short input both end as nullopt.
 */
#include "src/types/portable_bitmap.h"

#include <bit>
#include <exception>

#include "src/base/byte_reader.h"

namespace ruvonex::types {
namespace {

constexpr std::uint32_t COOKIE_NO_RUNS = 12346;
constexpr std::uint32_t COOKIE_WITH_RUNS = 12347;
constexpr std::size_t NO_OFFSET_THRESHOLD = 4;
// 4096 values of two bytes take 8192 bytes, as much as a bitset of 65536 bits, so larger
// containers are stored as bitsets.
constexpr std::uint32_t MAX_ARRAY_CARDINALITY = 4096;
constexpr std::size_t BITSET_BYTES = 8192;

// Thrown inside validated_length for a serialization cut short.
struct Truncated {};

[[noreturn]] void truncated(const base::ShortRead&) { throw Truncated{}; }

// The length of the serialization at the start of bytes when it is well
// formed, else 0.
std::size_t validated_length(std::span<const std::uint8_t> bytes) try {
  base::ByteReader c(bytes, truncated);
  const std::uint32_t cookie = c.u32();
  std::uint32_t size;
  bool has_runs;
  std::span<const std::uint8_t> run_flags;
  if ((cookie & 0xFFFF) == COOKIE_WITH_RUNS) {
    has_runs = true;
    // The upper half of the cookie holds the container count minus one: 0x0005303B means 6
    // containers, whose flags fit in (6 + 7) / 8 = 1 byte.
    size = (cookie >> 16) + 1;
    run_flags = c.take((size + 7) / 8);
  } else if (cookie == COOKIE_NO_RUNS) {
    has_runs = false;
    size = c.u32();
    // Keys are 16 bits wide and distinct, so there can be no more than 65536 containers.
    if (size > 65536) return 0;
  } else {
    return 0;
  }
  const std::span<const std::uint8_t> descriptive = c.take(std::size_t{size} * 4);
  if (!has_runs || size >= NO_OFFSET_THRESHOLD) c.take(std::size_t{size} * 4);  // offsets
  base::ByteReader header(descriptive, truncated);
  // Starting at -1 lets key 0 pass the strictly ascending check; the signed type keeps that
  // comparison from wrapping.
  std::int64_t previous_key = -1;
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t key = header.u16();
    const std::uint32_t card_minus_one = header.u16();
    if (static_cast<std::int64_t>(key) <= previous_key) return 0;
    previous_key = key;
    const std::uint32_t card = card_minus_one + 1;
    const bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1);
    if (is_run) {
      const std::uint32_t n_runs = c.u16();
      if (n_runs == 0) return 0;
      std::int64_t previous_end = -1;
      for (std::uint32_t r = 0; r < n_runs; ++r) {
        const std::uint32_t start = c.u16();
        const std::uint32_t length = c.u16();
        // A run covers start to start + length inclusive. After start 10 and length 10 the end is
        // 20, so a start of 15 is refused and 21 passes.
        if (static_cast<std::int64_t>(start) <= previous_end) return 0;
        if (start + length > 0xFFFF) return 0;
        previous_end = start + length;
      }
    } else if (card > MAX_ARRAY_CARDINALITY) {
      const std::span<const std::uint8_t> words = c.take(BITSET_BYTES);
      std::uint32_t ones = 0;
      for (std::uint8_t b : words) ones += std::popcount(b);
      if (ones != card) return 0;
    } else {
      std::int64_t previous = -1;
      for (std::uint32_t k = 0; k < card; ++k) {
        const std::uint32_t v = c.u16();
        if (static_cast<std::int64_t>(v) <= previous) return 0;
        previous = v;
      }
    }
  }
  return c.position();
} catch (const Truncated&) {
  return 0;
}

}  // namespace

void append_portable_bitmap(const RoaringBitmap& bitmap, std::vector<std::uint8_t>* out) {
  const std::size_t start = out->size();
  // Growing the vector may move its storage, so the write position is taken from data()
  // afterwards, using the old size as offset.
  out->resize(start + bitmap.getSizeInBytes(true));
  bitmap.write(reinterpret_cast<char*>(out->data() + start), true);
}

std::vector<std::uint8_t> portable_bitmap_bytes(const RoaringBitmap& bitmap) {
  std::vector<std::uint8_t> out;
  append_portable_bitmap(bitmap, &out);
  return out;
}

std::optional<RoaringBitmap> decode_portable_bitmap(std::span<const std::uint8_t> bytes) {
  const std::size_t length = validated_length(bytes);
  if (length == 0) return std::nullopt;
  try {
    return RoaringBitmap::readSafe(reinterpret_cast<const char*>(bytes.data()), length);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::uint32_t> bitmap_to_vector(const RoaringBitmap& bitmap) {
  // toUint32Array is given no size, so the vector must already have room for every value.
  std::vector<std::uint32_t> out(bitmap.cardinality());
  bitmap.toUint32Array(out.data());
  return out;
}

}  // namespace ruvonex::types
