/*
 * Converts roaring bitmaps to and from their portable serialization, and lists their members as
 * integers. Decoding first walks the bytes with a bounds-checked cursor, which verifies the
 * structure and measures its length; only then does the roaring library parse exactly that many
 * bytes. Malformed input and library exceptions both come back as an empty optional. Encoding
 * relies on the library to size and write the data.
 */
#include "src/ruvo/bitmap.h"

#include <bit>
#include <exception>

namespace ruvonex::ruvo {
namespace {

constexpr std::uint32_t COOKIE_NO_RUNS = 12346;
constexpr std::uint32_t COOKIE_WITH_RUNS = 12347;
// With run containers present, the offset table exists only from this many containers on.
constexpr std::size_t NO_OFFSET_THRESHOLD = 4;
constexpr std::uint32_t MAX_ARRAY_CARDINALITY = 4096;
// One bit for each of the 65536 low halves; 4096 array entries of two bytes take the same space.
constexpr std::size_t BITSET_BYTES = 8192;

// Little-endian cursor that reports running out instead of reading past.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  bool u16(std::uint32_t* v) {
    // pos_ never passes the end, so this unsigned subtraction cannot wrap.
    if (b_.size() - pos_ < 2) return false;
    *v = b_[pos_] | (static_cast<std::uint32_t>(b_[pos_ + 1]) << 8);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t* v) {
    std::uint32_t lo, hi;
    // The low half comes first. If the second read fails, the cursor has already moved two bytes,
    // so callers give up at once.
    if (!u16(&lo) || !u16(&hi)) return false;
    *v = lo | (hi << 16);
    return true;
  }
  // Yields a view into the input, not a copy; on failure neither out nor the position changes.
  bool take(std::size_t n, std::span<const std::uint8_t>* out) {
    if (b_.size() - pos_ < n) return false;
    *out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// The length of the serialization at the start of bytes when it is well
// formed, else 0.
std::size_t validated_length(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  std::uint32_t cookie;
  if (!c.u32(&cookie)) return 0;
  std::uint32_t size;
  bool has_runs;
  std::span<const std::uint8_t> run_flags;
  if ((cookie & 0xFFFF) == COOKIE_WITH_RUNS) {
    has_runs = true;
    // The upper half holds the container count minus one: cookie 0x0002303B gives size 3 and (3 +
    // 7) / 8 = 1 byte of run flags.
    size = (cookie >> 16) + 1;
    if (!c.take((size + 7) / 8, &run_flags)) return 0;
  } else if (cookie == COOKIE_NO_RUNS) {
    has_runs = false;
    if (!c.u32(&size)) return 0;
    // Keys are distinct 16-bit values, so there cannot be more containers than this.
    if (size > 65536) return 0;
  } else {
    return 0;
  }
  std::span<const std::uint8_t> descriptive;
  if (!c.take(std::size_t{size} * 4, &descriptive)) return 0;
  if (!has_runs || size >= NO_OFFSET_THRESHOLD) {
    std::span<const std::uint8_t> offsets;
    if (!c.take(std::size_t{size} * 4, &offsets)) return 0;
  }
  // The take above secured four bytes per container, so the u16 results in the loop need no check.
  Cursor header(descriptive);
  // Starting at -1 in a signed type lets key 0 pass, while the strict comparison rejects
  // duplicates and disorder.
  std::int64_t previous_key = -1;
  for (std::uint32_t i = 0; i < size; ++i) {
    std::uint32_t key = 0, card_minus_one = 0;
    header.u16(&key);
    header.u16(&card_minus_one);
    if (static_cast<std::int64_t>(key) <= previous_key) return 0;
    previous_key = key;
    const std::uint32_t card = card_minus_one + 1;
    // Container 10 has its flag in byte 1, bit 2.
    const bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1);
    if (is_run) {
      std::uint32_t n_runs;
      if (!c.u16(&n_runs) || n_runs == 0) return 0;
      std::int64_t previous_end = -1;
      for (std::uint32_t r = 0; r < n_runs; ++r) {
        std::uint32_t start, length;
        if (!c.u16(&start) || !c.u16(&length)) return 0;
        if (static_cast<std::int64_t>(start) <= previous_end) return 0;
        if (start + length > 0xFFFF) return 0;
        // Ends are inclusive: start 10 with length 4 covers 10 to 14, so the next run may begin at
        // 15.
        previous_end = start + length;
      }
    } else if (card > MAX_ARRAY_CARDINALITY) {
      std::span<const std::uint8_t> words;
      if (!c.take(BITSET_BYTES, &words)) return 0;
      std::uint32_t ones = 0;
      for (std::uint8_t b : words) ones += std::popcount(b);
      if (ones != card) return 0;
    } else {
      std::int64_t previous = -1;
      for (std::uint32_t k = 0; k < card; ++k) {
        std::uint32_t v;
        if (!c.u16(&v)) return 0;
        if (static_cast<std::int64_t>(v) <= previous) return 0;
        previous = v;
      }
    }
  }
  // At least the cookie was read, so a valid length is never 0 and 0 can mean failure.
  return c.position();
}

}  // namespace

void append_portable_bitmap(const Bitmap& bitmap, std::vector<std::uint8_t>* out) {
  const std::size_t start = out->size();
  // Resizing may move the storage, so the write pointer is taken afterwards. Size and write must
  // use the same portable flag.
  out->resize(start + bitmap.getSizeInBytes(true));
  bitmap.write(reinterpret_cast<char*>(out->data() + start), true);
}

std::vector<std::uint8_t> portable_bitmap_bytes(const Bitmap& bitmap) {
  std::vector<std::uint8_t> out;
  append_portable_bitmap(bitmap, &out);
  return out;
}

std::optional<Bitmap> decode_portable_bitmap(std::span<const std::uint8_t> bytes) {
  const std::size_t length = validated_length(bytes);
  if (length == 0) return std::nullopt;
  try {
    // Passing length instead of bytes.size() leaves trailing bytes out.
    return Bitmap::readSafe(reinterpret_cast<const char*>(bytes.data()), length);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::uint32_t> bitmap_to_vector(const Bitmap& bitmap) {
  std::vector<std::uint32_t> out(bitmap.cardinality());
  bitmap.toUint32Array(out.data());
  return out;
}

}  // namespace ruvonex::ruvo
