// Reads one term's postings record block by block: up to 128 document ids
// and term frequencies at a time, moving forwards only, with skipping to the
// block that may hold a target and a per-block bound of the BM25 score.
//
// Corrupt records (a skip part or block running past the bytes, a short skip
// entry, a width above 32) throw ScrivelError (DataCorruption) when opened or
// decoded; a cut VInt throws the I/O error "Reach end of buffer while reading
// VInt". Nothing is read outside the term's bytes.
//
// Format: docs/scrivel_postings_format.md
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "scrivel/bitpacker/block_codec.h"
#include "scrivel/common/shared_bytes.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/postings/doc_id.h"
#include "scrivel/postings/skip.h"

namespace scrivel::postings {

enum class FreqReadingOption : std::uint8_t {
  NoFreq = 0,    // the record holds no frequencies
  SkipFreq = 1,  // it holds them; the reader does not want them
  ReadFreq = 2,  // they are decoded
};

class BlockSegmentPostings {
 public:
  // `data` is the term's postings record, record_option the field's option,
  // requested_option what the caller reads. Positioned on the first block.
  static BlockSegmentPostings open(std::uint32_t doc_freq, common::SharedBytes data,
                                   IndexRecordOption record_option, IndexRecordOption requested_option);
  // A term without documents.
  static BlockSegmentPostings empty();

  // The current block's ids (empty past the end) and frequencies.
  std::span<const DocId> docs() const { return doc_decoder_.output_array(); }
  std::span<const std::uint32_t> freqs() const {
    decode_pending_freqs();
    return freq_decoder_.output_array();
  }
  // By index in the block, 0 to 127: END_OF_DOCS past the block's documents;
  // frequency 1 when frequencies are not read.
  DocId doc(std::size_t idx) const { return doc_decoder_.output(idx); }
  std::uint32_t freq(std::size_t idx) const {
    decode_pending_freqs();
    return freq_decoder_.output(idx);
  }
  std::size_t block_len() const { return doc_decoder_.output_len(); }
  std::uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_option_; }

  // Next block; past the tail every block is empty.
  void advance();
  // Moves to the block that may hold `target` and returns the index of the
  // first document >= target in it.
  std::size_t seek(DocId target);
  // Moves the skip reader only; the block is decoded by the next load_block.
  void seek_block(DocId target);
  void load_block();

  // An upper bound of the scores of the current block's documents. `Weight`
  // offers score(fieldnorm id, term freq) (a document's exact score),
  // max_score() (a bound of every score) and stored_pair_bound(fieldnorm id,
  // term freq): the bound of a full block from the pair its skip entry
  // stores, which the writer chose under the segment's own statistics.
  template <class Weight>
  float block_max_score(const fieldnorm::FieldNormReader& fieldnorm_reader, const Weight& bm25_weight);

  DocId last_doc_in_block() const { return skip_reader_.last_doc_in_block(); }
  const SkipReader& skip_reader() const { return skip_reader_; }

 private:
  BlockSegmentPostings(std::uint32_t doc_freq, common::SharedBytes data, SkipReader skip_reader,
                       FreqReadingOption freq_reading_option);
  // DataCorruption: a decoded document past the segment's field norms.
  [[noreturn]] static void throw_doc_beyond_segment();
  // A packed block's frequencies are decoded when first read: seeks that
  // pass through a block, or stop in it without scoring, read its documents
  // only. A damaged block throws then.
  void decode_pending_freqs() const {
    if (pending_freqs_) decode_freqs();
  }
  void decode_freqs() const;

  bitpacker::BlockDecoder doc_decoder_;   // entries past output_len are END_OF_DOCS
  bool block_loaded_ = false;
  mutable bitpacker::BlockDecoder freq_decoder_;  // all 1 until frequencies are decoded
  // The current packed block's frequencies, not decoded yet: where they
  // start in data_, their width and encoding (the skip reader may have
  // moved on since).
  mutable bool pending_freqs_ = false;
  std::uint8_t pending_freq_bits_ = 0;
  bool pending_freq_strict_ = false;
  std::size_t pending_freq_offset_ = 0;
  FreqReadingOption freq_reading_option_;
  std::optional<float> block_max_score_cache_;  // for the current block only
  std::uint32_t doc_freq_;
  common::SharedBytes data_;  // the record after its skip part
  SkipReader skip_reader_;
};

template <class Weight>
float BlockSegmentPostings::block_max_score(const fieldnorm::FieldNormReader& fieldnorm_reader,
                                            const Weight& bm25_weight) {
  if (block_max_score_cache_) return *block_max_score_cache_;
  const BlockInfo& info = skip_reader_.block_info();
  if (info.kind == BlockInfo::Kind::BitPacked) {
    // A block written without block-max data (no field norms) stores the
    // pair (0, 0), whose score 0 would wrongly let pruning skip the block.
    block_max_score_cache_ = info.block_wand_term_freq == 0
                                 ? bm25_weight.max_score()
                                 : bm25_weight.stored_pair_bound(info.block_wand_fieldnorm_id,
                                                                 info.block_wand_term_freq);
    return *block_max_score_cache_;
  }
  // Frequencies that exist but were not decoded are unknown: only the
  // general bound is safe.
  if (!block_loaded_ || freq_reading_option_ == FreqReadingOption::SkipFreq) return bm25_weight.max_score();
  // A tail without frequencies leaves them at 1, their true value.
  float best = 0.0f;
  bool found = false;
  for (std::size_t i = 0; i < doc_decoder_.output_len(); ++i) {
    if (doc(i) >= fieldnorm_reader.num_docs()) throw_doc_beyond_segment();
    const float s = bm25_weight.score(fieldnorm_reader.fieldnorm_id(doc(i)), freq(i));
    if (std::isnan(s)) continue;
    if (!found || s > best) best = s;
    found = true;
  }
  block_max_score_cache_ = best;
  return best;
}

}  // namespace scrivel::postings
