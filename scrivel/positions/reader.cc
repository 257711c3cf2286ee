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

std::uint64_t packed_bytes(common::Bytes widths) {
  std::uint64_t total = 0;
  for (const std::uint8_t w : widths) total += bitpacker::block_bytes(w);
  return total;
}

}  // namespace

PositionReader PositionReader::open(common::SharedBytes positions_data) {
  common::Bytes front = positions_data.as_slice();
  const std::uint32_t num_blocks = bitpacker::read_vint_u32(front);
  const std::uint64_t header = positions_data.len() - front.size();
  if (num_blocks > front.size()) corrupt("positions block count runs past the end of the record");
  auto [widths, rest] = positions_data.slice_from(header).split(num_blocks);
  for (const std::uint8_t w : widths.as_slice()) {
    if (w > 32) corrupt("position block bit width " + std::to_string(w) + " above 32");
  }
  if (packed_bytes(widths.as_slice()) > rest.len()) corrupt("position blocks run past the end of the record");
  return PositionReader(std::move(widths), std::move(rest));
}

PositionReader::PositionReader(common::SharedBytes bit_widths, common::SharedBytes positions)
    : bit_widths_(bit_widths),
      positions_(positions),
      original_bit_widths_(std::move(bit_widths)),
      original_positions_(std::move(positions)),
      max_num_deltas_(BLOCK_LEN * original_bit_widths_.len() + original_positions_.len() -
                      packed_bytes(original_bit_widths_.as_slice())) {}

void PositionReader::reset() {
  bit_widths_ = original_bit_widths_;
  positions_ = original_positions_;
  block_offset_ = NO_BLOCK;
  anchor_offset_ = 0;
}

void PositionReader::advance_num_blocks(std::uint64_t k) {
  if (k > bit_widths_.len()) corrupt("positions requested past the end of the record");
  const std::uint64_t skipped = packed_bytes(bit_widths_.as_slice().first(k));
  bit_widths_ = bit_widths_.slice_from(k);
  positions_ = positions_.slice_from(skipped);
  anchor_offset_ += BLOCK_LEN * k;
}

void PositionReader::load_block(std::uint64_t i) {
  const std::uint64_t num_packed = bit_widths_.len();
  if (i > num_packed) corrupt("positions requested past the end of the record");
  const common::Bytes data = positions_.as_slice().subspan(packed_bytes(bit_widths_.as_slice().first(i)));
  if (i < num_packed) {
    block_decoder_.uncompress_block_unsorted(data, bit_widths_[i], false);
  } else {
    block_decoder_.uncompress_vint_unsorted_until_end(data);
  }
  block_offset_ = anchor_offset_ + BLOCK_LEN * i;
}

void PositionReader::read(std::uint64_t offset, std::span<std::uint32_t> output) {
  if (offset < anchor_offset_) reset();
  if (block_offset_ == NO_BLOCK || offset < block_offset_ || offset - block_offset_ >= BLOCK_LEN) {
    advance_num_blocks((offset - anchor_offset_) / BLOCK_LEN);
    load_block(0);
  } else {
    advance_num_blocks((block_offset_ - anchor_offset_) / BLOCK_LEN);
  }
  std::size_t in_block = static_cast<std::size_t>(offset - block_offset_);
  std::uint64_t next = 1;  // the next block to load, counted from the anchor
  while (!output.empty()) {
    const std::size_t available = block_decoder_.output_len() > in_block ? block_decoder_.output_len() - in_block : 0;
    if (available == 0) {
      if (block_decoder_.output_len() < BLOCK_LEN) corrupt("positions requested past the end of the record");
      load_block(next++);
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
