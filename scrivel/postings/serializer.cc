/*
 * Buffers each term's documents in blocks of 128, packs every full block and leaves the rest as a
 * variable-length tail. The skip entries precede the blocks in the output but are complete only
 * after the last one, so both are held in memory until close_term. FieldSerializer drives this for
 * a field: new_term, write_doc for each document, then close_term, with close at the end. It
 * tracks the byte ranges that go into the term dictionary next to each term.
 */
#include "scrivel/postings/serializer.h"

#include <string>

#include "scrivel/common/panic.h"
#include "scrivel/common/vint.h"
#include "src/base/endian.h"

namespace scrivel::postings {
namespace {

using bitpacker::BLOCK_LEN;

// BM25's length normalisation K1 × (1 − B + B × dl ÷ avgdl) for every
// field-norm id, in the float operations the scorer uses, so that the block
// chosen here is the one the scorer would rank highest.
std::array<float, 256> compute_tf_cache(float avg_fieldnorm) {
  std::array<float, 256> cache{};
  for (std::size_t id = 0; id < cache.size(); ++id) {
    const float dl = static_cast<float>(fieldnorm::id_to_fieldnorm(static_cast<std::uint8_t>(id)));
    // A document of average length gets (0.75 + 0.25) × 1.2 = 1.2, one twice as long gets (1.5 +
    // 0.25) × 1.2 = 2.1.
    cache[id] = ((dl * 0.75f) / avg_fieldnorm + 0.25f) * 1.2f;
  }
  return cache;
}

}  // namespace

IndexRecordOption field_record_option(const schema::FieldEntry& entry) {
  return entry.field_type().index_record_option();
}

PostingsSerializer::PostingsSerializer(float avg_fieldnorm, IndexRecordOption mode,
                                       std::optional<fieldnorm::FieldNormReader> fieldnorm_reader)
    : mode_(mode), fieldnorm_reader_(std::move(fieldnorm_reader)) {
  // Without documents there is no average length to divide by, so no table is built and the
  // block-max pairs stay (0, 0).
  if (fieldnorm_reader_ && fieldnorm_reader_->num_docs() != 0) tf_cache_ = compute_tf_cache(avg_fieldnorm);
}

void PostingsSerializer::new_term(std::uint32_t, bool record_term_freq) {
  term_has_freq_ = mode_.has_freq() && record_term_freq;
  use_block_max_ = term_has_freq_ && tf_cache_.has_value();
}

void PostingsSerializer::write_doc(DocId doc_id, std::uint32_t term_freq) {
  doc_ids_[block_len_] = doc_id;
  term_freqs_[block_len_] = term_freq;
  // A block is written as soon as it fills, so between calls block_len_ is below 128 and a term of
  // exactly 128 documents leaves no tail.
  if (++block_len_ == BLOCK_LEN) write_block();
}

std::pair<std::uint8_t, std::uint32_t> PostingsSerializer::block_max_pair() const {
  if (!use_block_max_) return {0, 0};
  const std::array<float, 256>& cache = *tf_cache_;
  std::pair<std::uint8_t, std::uint32_t> best{0, 0};
  float best_factor = 0;
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
    const std::uint8_t id = fieldnorm_reader_->fieldnorm_id(doc_ids_[i]);
    const float t = static_cast<float>(term_freqs_[i]);
    // Grows with the frequency and shrinks with the length: frequency 3 at norm 1.2 gives about
    // 0.71 and beats frequency 4 at norm 2.1, about 0.66.
    const float factor = t / (cache[id] + t);
    if (i == 0 || factor >= best_factor) {
      best = {id, term_freqs_[i]};
      best_factor = factor;
    }
  }
  return best;
}

void PostingsSerializer::write_block() {
  // The packed ids depend on the previous block's last id, so last_doc_id_encoded_ may only move
  // on after this call.
  const auto [doc_bits, doc_bytes] = block_encoder_.compress_block_sorted(doc_ids_.data(), last_doc_id_encoded_);
  last_doc_id_encoded_ = doc_ids_[BLOCK_LEN - 1];
  skip_write_.write_doc(last_doc_id_encoded_, doc_bits);
  postings_write_.insert(postings_write_.end(), doc_bytes.begin(), doc_bytes.end());
  if (term_has_freq_) {
    const auto [tf_bits, tf_bytes] = block_encoder_.compress_block_unsorted(term_freqs_.data(), true);
    postings_write_.insert(postings_write_.end(), tf_bytes.begin(), tf_bytes.end());
    // SkipReader tells the fields of an entry apart by position alone. The order must stay: last
    // document and width, frequency width, sum when there are positions, block-max pair.
    skip_write_.write_term_freq(tf_bits);
    if (mode_.has_positions()) {
      // Lets a reader that skips this block move its position offset without unpacking the
      // frequencies.
      std::uint32_t sum = 0;
      for (const std::uint32_t tf : term_freqs_) sum += tf;
      skip_write_.write_total_term_freq(sum);
    }
    const auto [fieldnorm_id, term_freq] = block_max_pair();
    // Written even when it is (0, 0), because the entry's length is fixed by the record option.
    skip_write_.write_blockwand_max(fieldnorm_id, term_freq);
  }
  block_len_ = 0;
}

std::uint64_t PostingsSerializer::close_term(std::uint32_t doc_freq, common::Write& out) {
  std::uint64_t written = 0;
  if (block_len_ > 0) {
    // The tail continues the differences from the last full block, or from 0 when the term has
    // none.
    const common::Bytes docs =
        block_encoder_.compress_vint_sorted(std::span(doc_ids_.data(), block_len_), last_doc_id_encoded_);
    postings_write_.insert(postings_write_.end(), docs.begin(), docs.end());
    if (term_has_freq_) {
      const common::Bytes freqs = block_encoder_.compress_vint_unsorted(std::span(term_freqs_.data(), block_len_));
      postings_write_.insert(postings_write_.end(), freqs.begin(), freqs.end());
    }
    block_len_ = 0;
  }
  // The count decides whether a skip part exists, so doc_freq must equal the number of documents
  // written. With 300 documents there are two full blocks, two skip entries and a tail of 44.
  if (doc_freq >= BLOCK_LEN) {
    std::uint8_t buf[8];
    const common::Bytes skip_len =
        common::serialize_vint_u32(static_cast<std::uint32_t>(skip_write_.data().size()), buf);
    out.write_all(skip_len);
    out.write_all(skip_write_.data());
    written += skip_len.size() + skip_write_.data().size();
  }
  out.write_all(postings_write_);
  written += postings_write_.size();
  skip_write_.clear();
  postings_write_.clear();
  use_block_max_ = false;
  return written;
}

// Must run before each term: close_term leaves last_doc_id_encoded_ as it is, and the next term's
// first ids would be encoded against the previous term's last block.
void PostingsSerializer::clear() {
  block_len_ = 0;
  last_doc_id_encoded_ = 0;
}

FieldSerializer::FieldSerializer(common::Write* term_dictionary_write, common::Write* postings_write,
                                 common::Write* positions_write, IndexRecordOption mode,
                                 std::uint64_t total_num_tokens,
                                 std::optional<fieldnorm::FieldNormReader> fieldnorm_reader)
    : term_dictionary_builder_(term_dictionary_write),
      postings_serializer_(fieldnorm_reader ? static_cast<float>(total_num_tokens) /
                                                  static_cast<float>(fieldnorm_reader->num_docs())
                                            : 0.0f,
                           mode, std::move(fieldnorm_reader)),
      postings_write_(postings_write) {
  std::uint8_t header[8];
  ruvonex::base::store_le(header, total_num_tokens);
  // Goes straight to the writer without counting in postings_written_, so the first term's range
  // starts at 0.
  postings_write_->write_all(common::Bytes(header, 8));
  if (mode.has_positions()) positions_serializer_opt_.emplace(positions_write);
}

void FieldSerializer::new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq,
                               bool record_term_freq) {
  if (term_open_) common::panic("Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_serializer_.clear();
  const std::uint64_t postings_at = postings_written_;
  const std::uint64_t positions_at = positions_serializer_opt_ ? positions_serializer_opt_->written_bytes() : 0;
  // Both ranges start empty at the current ends of their sections. close_term fills in the ends
  // once the lengths are known.
  current_term_info_ = termdict::TermInfo{.doc_freq = 0,
                                          .postings_range = {postings_at, postings_at},
                                          .positions_range = {positions_at, positions_at}};
  // The key goes in now and its value in close_term, so each key must be followed by a close
  // before the next one.
  term_dictionary_builder_.insert_key(term);
  postings_serializer_.new_term(term_doc_freq, record_term_freq);
}

void FieldSerializer::write_doc(DocId doc_id, std::uint32_t term_freq,
                                std::span<const std::uint32_t> position_deltas) {
  // Counted here instead of taken from new_term's term_doc_freq, so the stored count matches the
  // documents written.
  current_term_info_.doc_freq += 1;
  postings_serializer_.write_doc(doc_id, term_freq);
  if (positions_serializer_opt_) {
    // Readers find a document's positions by adding up the frequencies before it, so one wrong
    // count would shift the positions of all later documents of the term.
    if (position_deltas.size() != term_freq) {
      common::panic("positions list of " + std::to_string(position_deltas.size()) + " deltas for a term frequency of " +
                    std::to_string(term_freq));
    }
    positions_serializer_opt_->write_positions_delta(position_deltas);
  }
}

void FieldSerializer::close_term() {
  if (!term_open_) return;
  // Records of 40 and 25 bytes give the ranges 0 to 40 and 40 to 65.
  postings_written_ += postings_serializer_.close_term(current_term_info_.doc_freq, *postings_write_);
  current_term_info_.postings_range.end = postings_written_;
  if (positions_serializer_opt_) {
    // Closed before its byte count is read, so that the range's end covers what closing the term
    // writes.
    positions_serializer_opt_->close_term();
    current_term_info_.positions_range.end = positions_serializer_opt_->written_bytes();
  }
  term_dictionary_builder_.insert_value(current_term_info_);
  term_open_ = false;
}

void FieldSerializer::close() {
  // A term still open is completed first, as the dictionary needs its value before it is finished.
  close_term();
  if (positions_serializer_opt_) positions_serializer_opt_->close();
  postings_write_->flush();
  term_dictionary_builder_.finish();
}

}  // namespace scrivel::postings
