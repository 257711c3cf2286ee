// Encoding and decoding of the 128-value blocks of postings and positions,
// and of the variable-length tail that follows a term's last full block.
// Packed blocks use the four-lane layout of block_bitpacker.h; tails are
// VInts (common/vint.h), one per value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "scrivel/bitpacker/block_bitpacker.h"
#include "scrivel/common/io.h"

namespace scrivel::bitpacker {

// Packs blocks and tails into its own buffer; what it returns stays valid
// until its next call. One encoder per serializer; its packer variant is
// chosen when it is created.
class BlockEncoder {
 public:
  BlockEncoder() = default;
  explicit BlockEncoder(BlockPackerImpl impl) : packer_(impl) {}

  // 128 strictly increasing ids, stored relative to `offset` (see
  // BlockBitPacker::compress_strictly_sorted). Returns (bit width, bytes).
  std::pair<std::uint8_t, common::Bytes> compress_block_sorted(const std::uint32_t* block, std::uint32_t offset);
  // 128 values stored as they are, or each minus 1 (all must be at least 1).
  std::pair<std::uint8_t, common::Bytes> compress_block_unsorted(const std::uint32_t* block, bool minus_one_encoded);
  // Up to 128 increasing values as VInts of their differences, the first
  // taken from `offset`.
  common::Bytes compress_vint_sorted(std::span<const std::uint32_t> values, std::uint32_t offset);
  // Up to 128 values as VInts.
  common::Bytes compress_vint_unsorted(std::span<const std::uint32_t> values);

 private:
  BlockBitPacker packer_;
  std::uint32_t scratch_[BLOCK_LEN];
  std::uint8_t output_[BLOCK_LEN * 5];  // a full block of 5-byte VInts, the largest output
};

// Holds one decoded block: output(i) for i below output_len(); entries past
// output_len() keep the padding value the caller gave when decoding a tail.
// Every decode checks its input length first: bytes that run out, a width
// above 32 or a VInt without its stop byte throw ScrivelError
// (DataCorruption); the decoder never reads past the data it is given.
class BlockDecoder {
 public:
  BlockDecoder() { output_.fill(0); }
  // Every entry `fill`, output_len 0.
  static BlockDecoder with_val(std::uint32_t fill);

  // A packed block of ids. strict: each id is the previous + stored + 1,
  // the previous of the first being `offset`, or with offset 0 the first id
  // is the stored value. Not strict: each id is the previous + stored, the
  // first from `offset`. Returns the bytes read.
  std::size_t uncompress_block_sorted(common::Bytes data, std::uint32_t offset, std::uint8_t num_bits,
                                      bool strict_delta);
  // A packed block of plain values, each plus 1 when `add_one`.
  std::size_t uncompress_block_unsorted(common::Bytes data, std::uint8_t num_bits, bool add_one);
  // `num_els` (at most 128) VInt differences summed from `offset`; the other
  // entries become `padding`. Returns the bytes read.
  std::size_t uncompress_vint_sorted(common::Bytes data, std::uint32_t offset, std::size_t num_els,
                                     std::uint32_t padding);
  // `num_els` (at most 128) plain VInts; the other entries become `padding`.
  std::size_t uncompress_vint_unsorted(common::Bytes data, std::size_t num_els, std::uint32_t padding);
  // VInts up to the end of `data`, at most 128 of them (a positions tail).
  std::size_t uncompress_vint_unsorted_until_end(common::Bytes data);

  std::span<const std::uint32_t> output_array() const { return {output_.data(), output_len_}; }
  const std::array<std::uint32_t, BLOCK_LEN>& full_output() const { return output_; }
  std::uint32_t output(std::size_t idx) const { return output_[idx]; }
  std::size_t output_len() const { return output_len_; }

 private:
  BlockBitPacker packer_;
  std::array<std::uint32_t, BLOCK_LEN> output_;
  std::size_t output_len_ = 0;
};

// Reads one VInt of at most 32 bits from the front of `data` and moves past
// it. Running out of data throws the I/O error "Reach end of buffer while
// reading VInt"; a longer or larger encoding throws DataCorruption.
std::uint32_t read_vint_u32(common::Bytes& data);

}  // namespace scrivel::bitpacker
