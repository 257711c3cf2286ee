/*
 * Turns blocks of 128 values and shorter tails into bytes and back. For a block the encoder finds
 * the width, packs into output_ and returns the width with a view of that buffer; the decoder
 * needs that width again and, for sorted data, the same offset. The decoder checks the size of
 * packed input before calling the packer, then leaves its results in output_ and output_len_.
 * VInts carry seven bits per byte, lowest first, with the top bit set on the last byte.
 */
#include "scrivel/bitpacker/block_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "scrivel/common/vint.h"
#include "scrivel/error/error.h"

namespace scrivel::bitpacker {
namespace {

[[noreturn]] void corrupt(const std::string& what) {
  throw error::ScrivelError::data_corruption(error::DataCorruption::comment_only(what));
}

// The encoding is made in buf and then copied, so out needs room only for the encoded bytes.
// Callers add the returned length to their write position.
std::size_t put_vint(std::uint32_t value, std::uint8_t* out) {
  std::uint8_t buf[8];
  const common::Bytes encoded = common::serialize_vint_u32(value, buf);
  std::memcpy(out, encoded.data(), encoded.size());
  return encoded.size();
}

// Reports a bad width as corrupt data before the packer would panic on it. Width 7 needs 112
// bytes; extra bytes are accepted.
void check_packed(common::Bytes data, std::uint8_t num_bits) {
  if (num_bits > 32) corrupt("block bit width " + std::to_string(num_bits) + " above 32");
  if (data.size() < block_bytes(num_bits)) corrupt("packed block runs past the end of the data");
}

// output_ has 128 entries, so the tail decoders call this before they write by index.
void check_count(std::size_t num_els) {
  if (num_els > BLOCK_LEN) corrupt("more than 128 values in a variable-length block");
}

// read_vint_u32 inline for encodings of up to four bytes (values below
// 2^28: every gap and frequency of a postings tail in practice) with room
// behind them; the rest, errors included, goes through the full reader.
inline std::uint32_t next_vint(common::Bytes& data) {
  // With five bytes present the loop needs no end check per byte. Bytes 0x2C 0x82 give 44 + (2 <<
  // 7) = 300.
  if (data.size() >= 5) {
    const std::uint8_t* p = data.data();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value |= static_cast<std::uint32_t>(p[i] & 0x7F) << (7 * i);
      if ((p[i] & 0x80) != 0) {
        data = data.subspan(i + 1);
        return value;
      }
    }
  }
  // data has not moved yet, so the full reader starts again at the first byte.
  return read_vint_u32(data);
}

}  // namespace

std::uint32_t read_vint_u32(common::Bytes& data) {
  std::uint64_t value = 0;
  for (std::size_t i = 0;; ++i) {
    // The end test must come before data[i] is read. Five bytes without a stop bit that end the
    // data therefore give the I/O error, and a sixth byte gives corruption.
    if (i == data.size()) throw error::ScrivelError::io_error(common::VInt::vint_eof());
    if (i == 5) corrupt("VInt longer than 5 bytes");
    const std::uint8_t byte = data[i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte & 0x80) {
      // Five bytes carry 35 bits, hence the 64-bit value: a fifth byte with payload 0x0F still
      // fits, while 0x10 means 2^32 and is refused.
      if (value > 0xFFFFFFFFu) corrupt("VInt above 32 bits");
      data = data.subspan(i + 1);
      return static_cast<std::uint32_t>(value);
    }
  }
}

std::pair<std::uint8_t, common::Bytes> BlockEncoder::compress_block_sorted(const std::uint32_t* block,
                                                                           std::uint32_t offset) {
  const std::uint8_t num_bits = BlockBitPacker::num_bits_strictly_sorted(offset, block);
  const std::size_t n = packer_.compress_strictly_sorted(offset, block, output_, num_bits);
  return {num_bits, common::Bytes(output_, n)};
}

std::pair<std::uint8_t, common::Bytes> BlockEncoder::compress_block_unsorted(const std::uint32_t* block,
                                                                             bool minus_one_encoded) {
  const std::uint32_t* values = block;
  if (minus_one_encoded) {
    // A 0 would wrap to 0xFFFFFFFF and force width 32. Using scratch_ leaves the caller's block
    // unchanged.
    for (std::size_t i = 0; i < BLOCK_LEN; ++i) scratch_[i] = block[i] - 1;
    values = scratch_;
  }
  const std::uint8_t num_bits = BlockBitPacker::num_bits(values);
  const std::size_t n = packer_.compress(values, output_, num_bits);
  return {num_bits, common::Bytes(output_, n)};
}

common::Bytes BlockEncoder::compress_vint_sorted(std::span<const std::uint32_t> values, std::uint32_t offset) {
  std::size_t n = 0;
  std::uint32_t prev = offset;
  for (const std::uint32_t v : values) {
    // Plain differences, without the 1 that the packed form takes off: offset 10 and values 12,
    // 12, 15 store 2, 0, 3.
    n += put_vint(v - prev, output_ + n);
    prev = v;
  }
  return common::Bytes(output_, n);
}

common::Bytes BlockEncoder::compress_vint_unsorted(std::span<const std::uint32_t> values) {
  std::size_t n = 0;
  for (const std::uint32_t v : values) n += put_vint(v, output_ + n);
  return common::Bytes(output_, n);
}

BlockDecoder BlockDecoder::with_val(std::uint32_t fill) {
  BlockDecoder decoder;
  decoder.output_.fill(fill);
  return decoder;
}

std::size_t BlockDecoder::uncompress_block_sorted(common::Bytes data, std::uint32_t offset, std::uint8_t num_bits,
                                                  bool strict_delta) {
  check_packed(data, num_bits);
  output_len_ = BLOCK_LEN;
  // strict_delta must match the writer: blocks from compress_block_sorted need true.
  return strict_delta ? packer_.decompress_strictly_sorted(offset, data.data(), output_.data(), num_bits)
                      : packer_.decompress_sorted(offset, data.data(), output_.data(), num_bits);
}

std::size_t BlockDecoder::uncompress_block_unsorted(common::Bytes data, std::uint8_t num_bits, bool add_one) {
  check_packed(data, num_bits);
  output_len_ = BLOCK_LEN;
  const std::size_t n = packer_.decompress(data.data(), output_.data(), num_bits);
  if (add_one) {
    for (auto& v : output_) v += 1;
  }
  return n;
}

std::size_t BlockDecoder::uncompress_vint_sorted(common::Bytes data, std::uint32_t offset, std::size_t num_els,
                                                 std::uint32_t padding) {
  check_count(num_els);
  // data is a local view that next_vint shortens, so its loss in size is the number of bytes read.
  const std::size_t start = data.size();
  std::uint32_t prev = offset;
  for (std::size_t i = 0; i < num_els; ++i) {
    prev += next_vint(data);
    output_[i] = prev;
  }
  std::fill(output_.begin() + static_cast<std::ptrdiff_t>(num_els), output_.end(), padding);
  output_len_ = num_els;
  return start - data.size();
}

std::size_t BlockDecoder::uncompress_vint_unsorted(common::Bytes data, std::size_t num_els, std::uint32_t padding) {
  check_count(num_els);
  const std::size_t start = data.size();
  for (std::size_t i = 0; i < num_els; ++i) output_[i] = next_vint(data);
  std::fill(output_.begin() + static_cast<std::ptrdiff_t>(num_els), output_.end(), padding);
  output_len_ = num_els;
  return start - data.size();
}

// Stops at 128 values even if bytes remain, so the result can be below the input size. Entries
// past the last value keep their earlier contents.
std::size_t BlockDecoder::uncompress_vint_unsorted_until_end(common::Bytes data) {
  const std::size_t start = data.size();
  std::size_t n = 0;
  while (!data.empty() && n < BLOCK_LEN) output_[n++] = read_vint_u32(data);
  output_len_ = n;
  return start - data.size();
}

}  // namespace scrivel::bitpacker
