// Packing of 128 unsigned 32-bit values with one bit width (0 to 32) into
// 16 × width bytes, in the four-lane interleaved layout of the postings and
// positions files: value i belongs to lane i mod 4 and is value i div 4 of
// that lane; each lane's 32 values are packed one after the other, least
// significant bit first, into `width` 32-bit words, and word w of lane k is
// the little-endian u32 at word index 4 × w + k of the output. Width 0 writes
// nothing.
//
// Every variant produces the same bytes; the SIMD one is chosen once, when a
// packer is built, from what the processor offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scrivel::bitpacker {

// Values per block, and the largest block in bytes (width 32).
inline constexpr std::size_t BLOCK_LEN = 128;
inline constexpr std::size_t MAX_BLOCK_BYTES = 16 * 32;

enum class BlockPackerImpl : std::uint8_t { Scalar = 0, Sse2 = 1 };

// Sse2 when the processor has it, else Scalar; decided once per process.
BlockPackerImpl best_block_packer_impl();

class BlockBitPacker {
 public:
  BlockBitPacker() : impl_(best_block_packer_impl()) {}
  explicit BlockBitPacker(BlockPackerImpl impl) : impl_(impl) {}

  BlockPackerImpl impl() const { return impl_; }

  // The bit length of the largest of the 128 values.
  static std::uint8_t num_bits(const std::uint32_t* values);
  // The bit width the strictly sorted variant needs: that of every value
  // minus its predecessor minus 1, the predecessor of the first being
  // `offset`; with offset 0 the first value counts unchanged.
  static std::uint8_t num_bits_strictly_sorted(std::uint32_t offset, const std::uint32_t* values);

  // Plain: writes the 128 values with `num_bits`, which must hold each of
  // them, into `out` (room for 16 × num_bits bytes); returns the bytes written.
  std::size_t compress(const std::uint32_t* values, std::uint8_t* out, std::uint8_t num_bits) const;
  // Strictly sorted (values increasing, the first above `offset` unless
  // offset is 0): stores each value as described for num_bits_strictly_sorted.
  std::size_t compress_strictly_sorted(std::uint32_t offset, const std::uint32_t* values, std::uint8_t* out,
                                       std::uint8_t num_bits) const;

  // Reads 128 values packed with `num_bits` from `in`, which must hold
  // 16 × num_bits bytes; returns the bytes read. Any bytes decode (sums wrap
  // around), so corrupt input gives wrong values, never an unsafe read.
  std::size_t decompress(const std::uint8_t* in, std::uint32_t* out, std::uint8_t num_bits) const;
  // Inverse of compress_strictly_sorted with the same offset.
  std::size_t decompress_strictly_sorted(std::uint32_t offset, const std::uint8_t* in, std::uint32_t* out,
                                         std::uint8_t num_bits) const;
  // Sorted: each value is the previous one plus the stored value, the
  // previous of the first being `offset`.
  std::size_t decompress_sorted(std::uint32_t offset, const std::uint8_t* in, std::uint32_t* out,
                                std::uint8_t num_bits) const;

 private:
  BlockPackerImpl impl_;
};

// Bytes of one block packed with `num_bits`.
constexpr std::size_t block_bytes(std::uint8_t num_bits) { return 16u * num_bits; }

}  // namespace scrivel::bitpacker
