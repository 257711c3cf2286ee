/*
 * Collects a term's deltas into blocks of 128 and writes its record when the term closes. Widths
 * and packed bytes wait in memory, since the record starts with the block count, known only at the
 * end. Call close_term after each term's deltas and close once after the last term.
 */
#include "scrivel/positions/serializer.h"

#include <algorithm>

#include "scrivel/common/vint.h"

namespace scrivel::positions {

using bitpacker::BLOCK_LEN;

PositionSerializer::PositionSerializer(common::Write* out) : positions_wrt_(out) {
  positions_buffer_.reserve(128'000);
  block_.reserve(BLOCK_LEN);
}

void PositionSerializer::write_positions_delta(std::span<const std::uint32_t> deltas) {
  while (!deltas.empty()) {
    const std::size_t take = std::min(BLOCK_LEN - block_.size(), deltas.size());
    block_.insert(block_.end(), deltas.begin(), deltas.begin() + static_cast<std::ptrdiff_t>(take));
    deltas = deltas.subspan(take);
    if (block_.size() == BLOCK_LEN) flush_block();
  }
}

// A full block gets a width entry; a shorter one becomes VInts without one and must be the term's
// last, so close_term alone flushes a partial block.
void PositionSerializer::flush_block() {
  if (block_.size() == BLOCK_LEN) {
    const auto [num_bits, bytes] = block_encoder_.compress_block_unsorted(block_.data(), false);
    bit_widths_.push_back(num_bits);
    positions_buffer_.insert(positions_buffer_.end(), bytes.begin(), bytes.end());
  } else if (!block_.empty()) {
    const common::Bytes bytes = block_encoder_.compress_vint_unsorted(block_);
    positions_buffer_.insert(positions_buffer_.end(), bytes.begin(), bytes.end());
  }
  block_.clear();
}

void PositionSerializer::close_term() {
  flush_block();
  // A 32-bit VInt takes at most 5 bytes.
  std::uint8_t buf[8];
  const common::Bytes count = common::serialize_vint_u32(static_cast<std::uint32_t>(bit_widths_.size()), buf);
  positions_wrt_->write_all(count);
  positions_wrt_->write_all(bit_widths_);
  positions_wrt_->write_all(positions_buffer_);
  written_bytes_ += count.size() + bit_widths_.size() + positions_buffer_.size();
  bit_widths_.clear();
  positions_buffer_.clear();
}

void PositionSerializer::close() { positions_wrt_->flush(); }

}  // namespace scrivel::positions
