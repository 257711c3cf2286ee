/*
 * Opens a term's postings record and decodes it block by block. The skip reader tells where the
 * current block starts and how it is encoded; load_block turns that into document ids, and advance
 * and seek move the skip reader before loading again. Frequencies of packed blocks wait until they
 * are first asked for, and block_loaded_ keeps a block from being decoded twice.
 */
#include "scrivel/postings/block_segment_postings.h"

#include "scrivel/error/error.h"

namespace scrivel::postings {
namespace {

using bitpacker::BLOCK_LEN;

[[noreturn]] void corrupt(const char* what) {
  throw error::ScrivelError::data_corruption(error::DataCorruption::comment_only(what));
}

}  // namespace

BlockSegmentPostings BlockSegmentPostings::open(std::uint32_t doc_freq, common::SharedBytes data,
                                                IndexRecordOption record_option,
                                                IndexRecordOption requested_option) {
  common::SharedBytes skips;
  // A skip part exists only when there is a full block; with fewer than 128 documents the record
  // is the tail alone.
  if (doc_freq >= BLOCK_LEN) {
    common::Bytes front = data.as_slice();
    const std::uint32_t skip_len = bitpacker::read_vint_u32(front);
    if (skip_len > front.size()) corrupt("skip part runs past the end of the postings");
    const std::uint64_t header = data.len() - front.size();
    skips = data.slice(header, header + skip_len);
    // The skip reader's byte offsets count from here.
    data = data.slice_from(header + skip_len);
    // Entries of 5 bytes: a term written without frequencies (a non-text
    // value in a JSON field that records them).
    if (skip_len < 8ull * (doc_freq / BLOCK_LEN)) record_option = IndexRecordOption::Basic;
  }
  // With 300 documents, two 5-byte entries make 10 bytes, below 8 * 2 = 16, so the option has
  // become Basic by now and no frequencies are looked for.
  FreqReadingOption freq = FreqReadingOption::ReadFreq;
  if (!record_option.has_freq()) {
    freq = FreqReadingOption::NoFreq;
  } else if (!requested_option.has_freq()) {
    freq = FreqReadingOption::SkipFreq;
  }
  BlockSegmentPostings postings(doc_freq, std::move(data), SkipReader(std::move(skips), doc_freq, record_option),
                                freq);
  postings.load_block();
  return postings;
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings postings(0, common::SharedBytes(), SkipReader(common::SharedBytes(), 0, IndexRecordOption::Basic),
                                FreqReadingOption::NoFreq);
  postings.load_block();
  return postings;
}

// The fill values matter: document slots past the end read END_OF_DOCS, and frequencies that are
// never decoded read 1.
BlockSegmentPostings::BlockSegmentPostings(std::uint32_t doc_freq, common::SharedBytes data, SkipReader skip_reader,
                                           FreqReadingOption freq_reading_option)
    : doc_decoder_(bitpacker::BlockDecoder::with_val(END_OF_DOCS)),
      freq_decoder_(bitpacker::BlockDecoder::with_val(1)),
      freq_reading_option_(freq_reading_option),
      doc_freq_(doc_freq),
      data_(std::move(data)),
      skip_reader_(std::move(skip_reader)) {}

void BlockSegmentPostings::throw_doc_beyond_segment() { corrupt("postings document beyond the segment"); }

void BlockSegmentPostings::load_block() {
  if (block_loaded_) return;
  // Drops a request left by the previous block, whose frequencies may never have been read.
  pending_freqs_ = false;
  const BlockInfo& info = skip_reader_.block_info();
  const DocId offset = skip_reader_.last_doc_in_previous_block();
  // Past the end the block has length 0 and its slots hold END_OF_DOCS; data_ is not touched.
  if (info.kind == BlockInfo::Kind::VInt && info.num_docs == 0) {
    doc_decoder_.uncompress_vint_sorted({}, offset, 0, END_OF_DOCS);
    block_loaded_ = true;
    return;
  }
  // An offset equal to the length gives an empty span; a larger one would be undefined behaviour
  // in subspan.
  if (skip_reader_.byte_offset() > data_.len()) corrupt("postings block starts past the end of the postings");
  common::Bytes block = data_.as_slice().subspan(skip_reader_.byte_offset());
  if (info.kind == BlockInfo::Kind::BitPacked) {
    const std::size_t doc_bytes =
        doc_decoder_.uncompress_block_sorted(block, offset, info.doc_num_bits, info.strict_delta_encoded);
    if (freq_reading_option_ == FreqReadingOption::ReadFreq) {
      pending_freqs_ = true;
      pending_freq_bits_ = info.tf_num_bits;
      pending_freq_strict_ = info.strict_delta_encoded;
      // Frequencies follow the packed ids directly, so their place is known only once the ids are
      // decoded.
      pending_freq_offset_ = skip_reader_.byte_offset() + doc_bytes;
    }
  } else {
    const std::size_t doc_bytes = doc_decoder_.uncompress_vint_sorted(block, offset, info.num_docs, END_OF_DOCS);
    block = block.subspan(doc_bytes);
    if (freq_reading_option_ == FreqReadingOption::ReadFreq && !block.empty()) {
      freq_decoder_.uncompress_vint_unsorted(block, info.num_docs, END_OF_DOCS);
    }
  }
  block_loaded_ = true;
}

void BlockSegmentPostings::decode_freqs() const {
  freq_decoder_.uncompress_block_unsorted(data_.as_slice().subspan(pending_freq_offset_), pending_freq_bits_,
                                          pending_freq_strict_);
  // Cleared last: if the decode throws, the frequencies stay pending and a later read tries again.
  pending_freqs_ = false;
}

// The flag must be cleared before load_block, which would otherwise return at once and keep the
// old ids.
void BlockSegmentPostings::advance() {
  skip_reader_.advance();
  block_max_score_cache_.reset();
  block_loaded_ = false;
  load_block();
}

// Until load_block runs, docs() still shows the old block. When the skip reader reports no move,
// the decoded ids and the cached score stay valid.
void BlockSegmentPostings::seek_block(DocId target) {
  if (skip_reader_.seek(target)) {
    block_max_score_cache_.reset();
    block_loaded_ = false;
  }
}

std::size_t BlockSegmentPostings::seek(DocId target) {
  seek_block(target);
  load_block();
  // Seven branch-free halvings over the full 128 entries; the END_OF_DOCS
  // padding after a tail's last document keeps the order. The skip reader
  // has put the target at or before the block's last entry, so the result
  // is at most 127 (also for a corrupt block, which gives a wrong document,
  // never an index outside the block).
  const auto& ids = doc_decoder_.full_output();
  // If the first id not below the target is at index 5, steps 64 to 8 add nothing, step 4 adds 4,
  // step 2 nothing and step 1 adds 1. In a tail of 10 ids all below the target the result is 10, a
  // slot holding END_OF_DOCS.
  std::size_t start = 0;
  for (std::size_t step = 64; step > 0; step /= 2) {
    start += ids[start + step - 1] < target ? step : 0;
  }
  return start;
}

}  // namespace scrivel::postings
