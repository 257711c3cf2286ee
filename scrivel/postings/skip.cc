/*
 * Writes and reads the per-block skip entries that let a reader pass over 128 documents at a time.
 * The serializer appends fields in call order with no separators, and the reader takes them back
 * at fixed offsets given by the record option. While advancing, the reader adds up the byte and
 * position offsets of the blocks it leaves, so a block can be located without decoding those
 * before it.
 */
#include "scrivel/postings/skip.h"

#include <limits>
#include <tuple>
#include <string>

#include "scrivel/common/panic.h"
#include "scrivel/error/error.h"
#include "src/base/endian.h"

namespace scrivel::postings {
namespace {

constexpr std::uint8_t STRICT_BIT = 0x40;

std::size_t entry_len(IndexRecordOption option) {
  // Last document and width take 5 bytes, the frequency width and block-max pair add 3, and the
  // frequency sum adds 4.
  switch (option) {
    case IndexRecordOption::Basic:
      return 5;
    case IndexRecordOption::WithFreqs:
      return 8;
    case IndexRecordOption::WithFreqsAndPositions:
      return 12;
  }
  return 12;
}

}  // namespace

std::uint8_t encode_bitwidth(std::uint8_t bit_width, bool strict) {
  if (bit_width >= 32) common::panic("bitwidth needs to be less than 32, but got " + std::to_string(bit_width));
  // The flag lies above the five width bits, so the two never mix: width 9 with strict deltas is
  // 0x49.
  return strict ? static_cast<std::uint8_t>(bit_width | STRICT_BIT) : bit_width;
}

std::pair<std::uint8_t, bool> decode_bitwidth(std::uint8_t byte) {
  return {static_cast<std::uint8_t>(byte & 0x1F), (byte & STRICT_BIT) != 0};
}

void SkipSerializer::write_doc(DocId last_doc, std::uint8_t doc_num_bits) {
  ruvonex::base::append_le(&buffer_, last_doc);
  buffer_.push_back(encode_bitwidth(doc_num_bits, true));
}

void SkipSerializer::write_term_freq(std::uint8_t tf_num_bits) { buffer_.push_back(tf_num_bits); }

void SkipSerializer::write_total_term_freq(std::uint32_t tf_sum) { ruvonex::base::append_le(&buffer_, tf_sum); }

void SkipSerializer::write_blockwand_max(std::uint8_t fieldnorm_id, std::uint32_t term_freq) {
  buffer_.push_back(fieldnorm_id);
  buffer_.push_back(static_cast<std::uint8_t>(term_freq < 255 ? term_freq : 255));
}

SkipReader::SkipReader(common::SharedBytes skip_data, std::uint32_t doc_freq, IndexRecordOption skip_info)
    : last_doc_in_block_(END_OF_DOCS),
      owned_read_(std::move(skip_data)),
      skip_info_(skip_info),
      remaining_docs_(doc_freq) {
  // Such a term has no entries, so skip_data is not read.
  if (doc_freq < 128) {
    block_info_ = BlockInfo{.num_docs = doc_freq};
  } else {
    read_block_info();
  }
}

void SkipReader::read_block_info() {
  const std::size_t len = entry_len(skip_info_);
  if (owned_read_.len() < len) {
    throw error::ScrivelError::data_corruption(error::DataCorruption::comment_only("skip entry cut short"));
  }
  const std::uint8_t* e = owned_read_.data();
  last_doc_in_block_ = ruvonex::base::load_le<std::uint32_t>(e);
  BlockInfo info{.kind = BlockInfo::Kind::BitPacked};
  std::tie(info.doc_num_bits, info.strict_delta_encoded) = decode_bitwidth(e[4]);
  std::size_t i = 5;
  if (skip_info_.has_freq()) {
    info.tf_num_bits = e[i++];
    if (skip_info_.has_positions()) {
      info.tf_sum = ruvonex::base::load_le<std::uint32_t>(e + i);
      i += 4;
    }
    info.block_wand_fieldnorm_id = e[i++];
    const std::uint8_t tf = e[i];
    // A capped frequency is read as the largest value so that it never understates the block's
    // best document: 300 is stored as 255, which would be too low as an upper bound.
    info.block_wand_term_freq = tf == 255 ? std::numeric_limits<std::uint32_t>::max() : tf;
  }
  block_info_ = info;
  owned_read_.advance(len);
}

void SkipReader::advance() {
  if (block_info_.kind == BlockInfo::Kind::BitPacked) {
    remaining_docs_ -= 128;
    // 128 values of one bit take 16 bytes, so widths of 5 and 2 make a block of 112 bytes. Without
    // frequencies tf_num_bits is 0.
    byte_offset_ += 16u * (block_info_.doc_num_bits + block_info_.tf_num_bits);
    position_offset_ += block_info_.tf_sum;
  } else {
    // Leaving the tail gives an empty block, and further calls stay there.
    remaining_docs_ = 0;
    byte_offset_ = std::numeric_limits<std::size_t>::max();
  }
  last_doc_in_previous_block_ = last_doc_in_block_;
  // 300 documents give entries at 300 and 172 remaining, then a tail of 44. With 256 the tail is
  // empty.
  if (remaining_docs_ >= 128) {
    read_block_info();
  } else {
    last_doc_in_block_ = END_OF_DOCS;
    block_info_ = BlockInfo{.num_docs = remaining_docs_};
  }
}

bool SkipReader::seek(DocId target) {
  // No block's last document exceeds END_OF_DOCS, so a larger target would keep the loop below
  // running forever.
  if (target > END_OF_DOCS) target = END_OF_DOCS;
  if (last_doc_in_block_ >= target) return false;
  // Terminates: every step consumes an entry, and the tail's last document
  // is END_OF_DOCS, the largest target.
  while (last_doc_in_block_ < target) advance();
  return true;
}

}  // namespace scrivel::postings
