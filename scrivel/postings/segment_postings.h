// The document set over one term's postings that scorers and the merger
// use: the current document, its term frequency and its positions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/positions/reader.h"
#include "scrivel/postings/block_segment_postings.h"

namespace scrivel::postings {

class SegmentPostings {
 public:
  // Positioned on the term's first document. `position_reader` is given
  // when the caller reads positions.
  SegmentPostings(BlockSegmentPostings block_cursor, std::optional<positions::PositionReader> position_reader);
  static SegmentPostings empty();

  // END_OF_DOCS once past the last document.
  DocId doc() const { return block_cursor_.doc(cur_); }
  DocId advance() {
    if (cur_ == bitpacker::BLOCK_LEN - 1) return next_block();
    ++cur_;
    return doc();
  }
  // The first document >= target (at most END_OF_DOCS); nothing moves when
  // the current one already is.
  DocId seek(DocId target) {
    if (doc() >= target) return doc();
    // The next document is the most common answer of intersections.
    const std::size_t next = cur_ + 1 < bitpacker::BLOCK_LEN ? cur_ + 1 : bitpacker::BLOCK_LEN - 1;
    if (block_cursor_.doc(next) >= target) {
      cur_ = next;
      return doc();
    }
    return seek_in_blocks(target);
  }
  std::uint32_t size_hint() const { return block_cursor_.doc_freq(); }
  std::uint64_t cost() const { return block_cursor_.doc_freq(); }
  std::uint32_t doc_freq() const { return block_cursor_.doc_freq(); }
  // Documents from the current one on that are alive; the postings do not
  // move. Documents beyond the bitset count as deleted.
  std::uint32_t doc_freq_given_deletes(const common::ReadOnlyBitSet& alive_bitset) const;

  // 1 when frequencies are not read.
  std::uint32_t term_freq() const { return block_cursor_.freq(cur_); }
  // Appends the current document's positions plus `offset` (nothing
  // without positions).
  void append_positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& output);
  void positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& output) {
    output.clear();
    append_positions_with_offset(offset, output);
  }
  void positions(std::vector<std::uint32_t>& output) { positions_with_offset(0, output); }

  BlockSegmentPostings& block_cursor() { return block_cursor_; }
  const BlockSegmentPostings& block_cursor() const { return block_cursor_; }

 private:
  DocId next_block();
  DocId seek_in_blocks(DocId target);

  // Offset of the current document's first position among the term's
  // positions.
  std::uint64_t position_read_offset();

  BlockSegmentPostings block_cursor_;
  std::size_t cur_ = 0;  // index of the current document in the block, 0 to 127
  std::optional<positions::PositionReader> position_reader_;
  // The frequencies of the block's documents before freq_sum_index_ add up
  // to freq_sum_, for the block identified by freq_sum_block_ (its skip
  // reader's remaining documents, which every move to another block
  // changes). Documents are visited in order, so each call adds only the
  // frequencies since the previous one.
  static constexpr std::uint64_t NO_FREQ_SUM = ~std::uint64_t{0};
  std::uint64_t freq_sum_block_ = NO_FREQ_SUM;
  std::size_t freq_sum_index_ = 0;
  std::uint64_t freq_sum_ = 0;
};

}  // namespace scrivel::postings
