// Reads the position deltas of one term (the record written by
// PositionSerializer) at any offset into the term's delta sequence, fastest
// for increasing offsets: it decodes one block of 128 at a time and rewinds
// only when asked for an offset before its anchor block. Moving forward
// costs one byte read per skipped block and never touches the shared
// bytes' reference count.
//
// Format: docs/scrivel_postings_format.md
#pragma once

#include <cstdint>
#include <span>

#include "scrivel/bitpacker/block_codec.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::positions {

class PositionReader {
 public:
  // Reads the record's header. A block count larger than the bytes present,
  // a width above 32 or packed blocks running past the end throw
  // ScrivelError (DataCorruption); a cut VInt throws the I/O error "Reach
  // end of buffer while reading VInt".
  static PositionReader open(common::SharedBytes positions_data);

  // Fills `output` with the deltas number offset .. offset + output.size() - 1.
  // Asking for deltas the record does not hold throws DataCorruption.
  void read(std::uint64_t offset, std::span<std::uint32_t> output);

  // At least the number of deltas in the record (each tail VInt takes a
  // byte or more), so a count read elsewhere can be checked before memory
  // is sized by it.
  std::uint64_t max_num_deltas() const { return max_num_deltas_; }

 private:
  static constexpr std::uint64_t NO_BLOCK = 9'223'372'036'854'775'807ull;

  // Where a block starts: its index among the packed blocks (the tail's is
  // their count) and its first byte in positions_.
  struct BlockStart {
    std::uint64_t index = 0;
    std::uint64_t byte = 0;
  };

  PositionReader(common::SharedBytes bit_widths, common::SharedBytes positions);

  void reset();
  // Drops the first k packed blocks from the anchor on; the block after them
  // becomes the anchor.
  void advance_num_blocks(std::uint64_t k);
  // Decodes the block at `start` (the tail when its index is the number of
  // packed blocks).
  void load_block(BlockStart start);
  // The block after the loaded one.
  BlockStart next_block() const;

  // Both as opened, kept whole: the reader walks them through the indexes
  // below, so the bytes are borrowed, not re-sliced, as it moves.
  common::SharedBytes bit_widths_;  // one width per packed block
  common::SharedBytes positions_;   // packed blocks, then the VInt tail
  bitpacker::BlockDecoder block_decoder_;
  std::uint64_t block_offset_ = NO_BLOCK;  // index of the loaded block's first delta
  BlockStart loaded_;                      // the loaded block, when block_offset_ is not NO_BLOCK
  std::uint64_t anchor_offset_ = 0;        // index of the anchor block's first delta, a multiple of 128
  BlockStart anchor_;
  std::uint64_t max_num_deltas_;
};

}  // namespace scrivel::positions
