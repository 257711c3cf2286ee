/*
 * Walks one term's documents through a block cursor and an index, cur_, into its current block.
 * The two only mean something together, so every move to another block also sets cur_. Positions
 * are stored as one run for the whole term: a document's place in it is the skip reader's offset
 * for the block plus the frequencies before cur_, summed incrementally.
 */
#include "scrivel/postings/segment_postings.h"

#include <algorithm>

#include "scrivel/error/error.h"

namespace scrivel::postings {

SegmentPostings::SegmentPostings(BlockSegmentPostings block_cursor,
                                 std::optional<positions::PositionReader> position_reader)
    : block_cursor_(std::move(block_cursor)), position_reader_(std::move(position_reader)) {}

SegmentPostings SegmentPostings::empty() { return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt); }

DocId SegmentPostings::next_block() {
  cur_ = 0;
  block_cursor_.advance();
  return doc();
}

DocId SegmentPostings::seek_in_blocks(DocId target) {
  cur_ = block_cursor_.seek(target);
  return doc();
}

std::uint32_t SegmentPostings::doc_freq_given_deletes(const common::ReadOnlyBitSet& alive_bitset) const {
  // Iterating a copy leaves this object on its current document.
  SegmentPostings copy = *this;
  std::uint32_t count = 0;
  for (DocId d = copy.doc(); d != END_OF_DOCS; d = copy.advance()) {
    // The range test comes first so that contains() is not asked about documents beyond the
    // bitset.
    if (d < alive_bitset.max_value() && alive_bitset.contains(d)) ++count;
  }
  return count;
}

std::uint64_t SegmentPostings::position_read_offset() {
  const std::uint64_t block = block_cursor_.skip_reader().remaining_docs();
  // A sum cannot be taken back, so a new block or a smaller cur_ restarts it. With frequencies 2,
  // 3, 1 and a sum of 2 at index 1, moving to index 2 adds only the 3.
  if (block != freq_sum_block_ || cur_ < freq_sum_index_) {
    freq_sum_block_ = block;
    freq_sum_index_ = 0;
    freq_sum_ = 0;
  }
  for (std::size_t i = freq_sum_index_; i < cur_; ++i) freq_sum_ += block_cursor_.freq(i);
  freq_sum_index_ = cur_;
  return block_cursor_.skip_reader().position_offset() + freq_sum_;
}

void SegmentPostings::append_positions_with_offset(std::uint32_t offset, std::vector<std::uint32_t>& output) {
  if (!position_reader_) return;
  const std::uint32_t term_freq = this->term_freq();
  const std::uint64_t read_offset = position_read_offset();
  // Checked before the resize, so output is unchanged when this throws.
  if (read_offset + term_freq > position_reader_->max_num_deltas()) {
    throw error::ScrivelError::data_corruption(
        error::DataCorruption::comment_only("term frequencies exceed the positions recorded"));
  }
  const std::size_t start = output.size();
  output.resize(start + term_freq);
  position_reader_->read(read_offset, std::span(output).subspan(start));
  // Through a local span: stores into the vector's elements would otherwise
  // make the compiler reload its bounds on every step.
  std::uint32_t position = offset;
  // Turns deltas into absolute positions in place: offset 10 with deltas 3, 4, 2 gives 13, 17, 19.
  for (std::uint32_t& value : std::span(output).subspan(start)) {
    position += value;
    value = position;
  }
}

}  // namespace scrivel::postings
