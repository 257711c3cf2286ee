// The skip entries of a term's postings: one per full block of 128
// documents, giving the block's last document, its bit widths and, when the
// term has frequencies, the data for block-max pruning.
//
// Entry layout by the field's record option:
//   Basic (5 bytes):  last doc u32 LE | doc width (bits 0-4), bit 6 = strict deltas
//   WithFreqs (8):    ... | freq width | block-max fieldnorm id | block-max tf (capped at 255)
//   WithFreqsAndPositions (12):
//                     ... | freq width | sum of freqs u32 LE | fieldnorm id | tf
#pragma once

#include <cstdint>
#include <vector>

#include "scrivel/common/shared_bytes.h"
#include "scrivel/postings/doc_id.h"
#include "scrivel/schema/index_record_option.h"

namespace scrivel::postings {

using schema::IndexRecordOption;

// The width byte of a skip entry: the width with bit 6 set (strict deltas,
// frequencies stored minus 1). A width of 32 or more stops the operation
// ("bitwidth needs to be less than 32, but got N").
std::uint8_t encode_bitwidth(std::uint8_t bit_width, bool strict);
// (width, strict) of a width byte.
std::pair<std::uint8_t, bool> decode_bitwidth(std::uint8_t byte);

class SkipSerializer {
 public:
  void write_doc(DocId last_doc, std::uint8_t doc_num_bits);
  void write_term_freq(std::uint8_t tf_num_bits);
  void write_total_term_freq(std::uint32_t tf_sum);
  void write_blockwand_max(std::uint8_t fieldnorm_id, std::uint32_t term_freq);

  const std::vector<std::uint8_t>& data() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  std::vector<std::uint8_t> buffer_;  // the open term's entries
};

// What the reader knows of its current block.
struct BlockInfo {
  enum class Kind : std::uint8_t { BitPacked, VInt };
  Kind kind = Kind::VInt;
  // BitPacked:
  std::uint8_t doc_num_bits = 0;
  bool strict_delta_encoded = false;
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;
  std::uint8_t block_wand_fieldnorm_id = 0;
  std::uint32_t block_wand_term_freq = 0;  // 255 read as 4,294,967,295: the writer capped it
  // VInt: documents in the variable-length tail.
  std::uint32_t num_docs = 0;
};

class SkipReader {
 public:
  // `skip_data` holds the term's skip entries; doc_freq is the term's
  // document count. A term under 128 documents starts on its tail.
  SkipReader(common::SharedBytes skip_data, std::uint32_t doc_freq, IndexRecordOption skip_info);

  // Moves to the next block (from the tail: to an empty block past the end).
  // A missing or short entry throws ScrivelError (DataCorruption).
  void advance();
  // Advances until the block's last document is at least `target` (at most
  // END_OF_DOCS); returns whether it moved.
  bool seek(DocId target);

  DocId last_doc_in_block() const { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  // Where the current block starts in the data after the skip part.
  std::size_t byte_offset() const { return byte_offset_; }
  // Positions of the term before the current block.
  std::uint64_t position_offset() const { return position_offset_; }
  const BlockInfo& block_info() const { return block_info_; }
  std::uint32_t remaining_docs() const { return remaining_docs_; }

 private:
  void read_block_info();

  DocId last_doc_in_block_;                 // END_OF_DOCS on the tail
  DocId last_doc_in_previous_block_ = 0;
  common::SharedBytes owned_read_;          // entries not read yet
  IndexRecordOption skip_info_;
  std::size_t byte_offset_ = 0;
  std::uint32_t remaining_docs_;            // documents from the current block on
  BlockInfo block_info_;
  std::uint64_t position_offset_ = 0;
};

}  // namespace scrivel::postings
