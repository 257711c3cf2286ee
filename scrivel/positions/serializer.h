// Writes the positions of a field's terms: per term, the VInt count n of
// packed blocks, n bit widths, n packed blocks of 128 position deltas, then
// the remaining deltas as VInts. Blocks run on across the term's documents.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/bitpacker/block_codec.h"
#include "scrivel/common/io.h"

namespace scrivel::positions {

class PositionSerializer {
 public:
  // `out` is the field's section of the positions file; it must outlive the
  // serializer. Offsets count from the section's start.
  explicit PositionSerializer(common::Write* out);

  // Appends deltas of the open term, packing every full block of 128.
  void write_positions_delta(std::span<const std::uint32_t> deltas);
  // Writes the open term's record (the one byte 0x80 when it has no
  // position) and starts the next term.
  void close_term();
  // Flushes the underlying writer.
  void close();

  // Bytes written to the section so far: a term's positions range is
  // [written_bytes() before its first delta, written_bytes() after close_term()).
  std::uint64_t written_bytes() const { return written_bytes_; }

 private:
  void flush_block();

  bitpacker::BlockEncoder block_encoder_;
  common::Write* positions_wrt_;
  std::uint64_t written_bytes_ = 0;            // bytes given to positions_wrt_
  std::vector<std::uint8_t> positions_buffer_;  // the open term's packed blocks and tail
  std::vector<std::uint32_t> block_;            // deltas not yet packed, at most 128
  std::vector<std::uint8_t> bit_widths_;        // one per packed block of the open term
};

}  // namespace scrivel::positions
