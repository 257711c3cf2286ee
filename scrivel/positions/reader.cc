/*
 * Decodes a term's position deltas from its record, one block at a time. Opening checks the header
 * and splits the record into widths and data; read then finds the block for an offset, decodes it
 * and copies across blocks until the output is full. Two block starts carry the state: the anchor,
 * from which forward skips are counted, and the loaded block, which can run ahead of it during a
 * long read.
 */
#include "scrivel/positions/reader.h"

#include <algorithm>
#include <string>

#include "scrivel/error/error.h"

namespace scrivel::positions {
namespace {

using bitpacker::BLOCK_LEN;

[[noreturn]] void corrupt(const std::string& what) {
  throw error::ScrivelError::data_corruption(error::DataCorruption::comment_only(what));
}

// Bytes of the packed blocks of these widths. A plain byte sum the compiler
// vectorises; widths are at most 32, so it cannot overflow.
std::uint64_t packed_bytes(common::Bytes widths) {
  std::uint64_t total = 0;
  for (const std::uint8_t w : widths) total += w;
  // Size grows in step with width, 16 bytes per bit, so blocks of widths 1 and 5 together take 96
  // bytes.
  return bitpacker::block_bytes(1) * total;
}

}  // namespace

PositionReader PositionReader::open(common::SharedBytes positions_data) {
  common::Bytes front = positions_data.as_slice();
  // This moves front past the count, so the size difference below is the count's own length.
  const std::uint32_t num_blocks = bitpacker::read_vint_u32(front);
  const std::uint64_t header = positions_data.len() - front.size();
  // Each packed block needs one width byte, so a larger count would make the split run past the
  // data.
  if (num_blocks > front.size()) corrupt("positions block count runs past the end of the record");
  auto [widths, rest] = positions_data.slice_from(header).split(num_blocks);
  for (const std::uint8_t w : widths.as_slice()) {
    if (w > 32) corrupt("position block bit width " + std::to_string(w) + " above 32");
  }
  if (packed_bytes(widths.as_slice()) > rest.len()) corrupt("position blocks run past the end of the record");
  return PositionReader(std::move(widths), std::move(rest));
}

// The bound reads the members, not the moved-from parameters, which works because max_num_deltas_
// is declared after both. For 200 deltas of 1 it is 128 + 88 - 16 = 200; tail VInts of several
// bytes push it above the true count.
PositionReader::PositionReader(common::SharedBytes bit_widths, common::SharedBytes positions)
    : bit_widths_(std::move(bit_widths)),
      positions_(std::move(positions)),
      max_num_deltas_(BLOCK_LEN * bit_widths_.len() + positions_.len() - packed_bytes(bit_widths_.as_slice())) {}

// loaded_ keeps its old value, which NO_BLOCK marks as unusable.
void PositionReader::reset() {
  block_offset_ = NO_BLOCK;
  anchor_offset_ = 0;
  anchor_ = BlockStart{};
}

void PositionReader::advance_num_blocks(std::uint64_t k) {
  const std::uint64_t num_packed = bit_widths_.len();
  // k may lead as far as the tail, whose index is num_packed. Comparing with the difference keeps
  // a huge k from overflowing the sum below.
  if (k > num_packed - anchor_.index) corrupt("positions requested past the end of the record");
  const std::uint64_t target = anchor_.index + k;
  // Count bytes from the nearest block start known at or before the target:
  // the loaded block is usually it, or close behind it.
  BlockStart from = anchor_;
  // With the anchor at block 0, block 2 loaded and target 3, just the width of block 2 is added. A
  // loaded block beyond the target is no help, as sizes are summed forwards.
  if (block_offset_ != NO_BLOCK && loaded_.index >= from.index && loaded_.index <= target) from = loaded_;
  const common::Bytes skipped = bit_widths_.as_slice().subspan(from.index, target - from.index);
  anchor_ = BlockStart{target, from.byte + packed_bytes(skipped)};
  anchor_offset_ = BLOCK_LEN * target;
}

PositionReader::BlockStart PositionReader::next_block() const {
  // Nothing follows the tail, however many values it held.
  if (loaded_.index >= bit_widths_.len()) corrupt("positions requested past the end of the record");
  return BlockStart{loaded_.index + 1, loaded_.byte + bitpacker::block_bytes(bit_widths_[loaded_.index])};
}

void PositionReader::load_block(BlockStart start) {
  const std::uint64_t num_packed = bit_widths_.len();
  if (start.index > num_packed) corrupt("positions requested past the end of the record");
  // In range: open checked that every packed block lies inside positions_.
  const common::Bytes data = positions_.as_slice().subspan(start.byte);
  if (start.index < num_packed) {
    block_decoder_.uncompress_block_unsorted(data, bit_widths_[start.index], false);
  } else {
    // An empty tail gives an output length of 0, which read rejects if it still needs values.
    block_decoder_.uncompress_vint_unsorted_until_end(data);
  }
  loaded_ = start;
  block_offset_ = BLOCK_LEN * start.index;
}

// With the anchor at the start, offset 130 skips one block and begins at index 2 of the second; a
// request for 200 values takes 126 there and 74 from the next. An empty output still moves the
// reader.
void PositionReader::read(std::uint64_t offset, std::span<std::uint32_t> output) {
  // Skips go forward only, and the unsigned subtraction below would wrap for an earlier offset.
  if (offset < anchor_offset_) reset();
  if (block_offset_ == NO_BLOCK || offset < block_offset_ || offset - block_offset_ >= BLOCK_LEN) {
    advance_num_blocks((offset - anchor_offset_) / BLOCK_LEN);
    load_block(anchor_);
  } else {
    // The loaded block becomes the anchor; its start is known.
    anchor_ = loaded_;
    anchor_offset_ = block_offset_;
  }
  std::size_t in_block = static_cast<std::size_t>(offset - block_offset_);
  while (!output.empty()) {
    // An offset past the end of a short tail makes in_block larger than the output length, so the
    // subtraction is guarded.
    const std::size_t available = block_decoder_.output_len() > in_block ? block_decoder_.output_len() - in_block : 0;
    if (available == 0) {
      // A block with fewer than 128 values is the tail, so nothing can follow it.
      if (block_decoder_.output_len() < BLOCK_LEN) corrupt("positions requested past the end of the record");
      load_block(next_block());
      in_block = 0;
      continue;
    }
    const std::size_t take = std::min(available, output.size());
    const auto src = block_decoder_.full_output().begin() + static_cast<std::ptrdiff_t>(in_block);
    std::copy(src, src + static_cast<std::ptrdiff_t>(take), output.begin());
    output = output.subspan(take);
    in_block += take;
  }
}

}  // namespace scrivel::positions
