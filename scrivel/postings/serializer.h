// Writes the inverted index of a segment: per field that has terms, its term
// dictionary section, its postings section and its positions section.
//
// Postings section of a field: the field's total token count (u64 LE), then
// each term's record back to back in term order. A term's record:
//   - when doc_freq >= 128: VInt skip length L, then L bytes of skip entries
//     (skip.h), one per full block;
//   - the full blocks: 128 document ids packed strictly sorted from the last
//     id of the previous block (0 for the first), then, when the term has
//     frequencies, the 128 frequencies minus 1 packed plain;
//   - when doc_freq mod 128 != 0: the remaining document ids as VInt
//     differences, then (with frequencies) their frequencies as VInts.
// A term's postings range counts from the byte after the 8-byte header.
// Positions records are described in positions/serializer.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "scrivel/bitpacker/block_codec.h"
#include "scrivel/common/io.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/positions/serializer.h"
#include "scrivel/postings/doc_id.h"
#include "scrivel/postings/skip.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/schema.h"
#include "scrivel/termdict/term_info.h"
#include "scrivel/termdict/termdict.h"

namespace scrivel::postings {

// Writes the postings records of one field's terms.
class PostingsSerializer {
 public:
  // avg_fieldnorm is used only with a field-norm reader, to pick each block's
  // best-scoring document.
  PostingsSerializer(float avg_fieldnorm, IndexRecordOption mode,
                     std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);

  // The term's document frequency would only set BM25's idf, which scales
  // every document of a block alike, so the block-max choice ignores it.
  void new_term(std::uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(DocId doc_id, std::uint32_t term_freq);
  // Writes the open term's record (skip part, blocks, tail) to `out`;
  // returns its length.
  std::uint64_t close_term(std::uint32_t doc_freq, common::Write& out);
  void clear();

 private:
  void write_block();
  // (field-norm id, term frequency) of the block document with the largest
  // BM25 term-frequency factor, the later one on a tie; (0, 0) without norms.
  std::pair<std::uint8_t, std::uint32_t> block_max_pair() const;

  DocId last_doc_id_encoded_ = 0;  // last id of the open term's last full block
  bitpacker::BlockEncoder block_encoder_;
  std::array<DocId, bitpacker::BLOCK_LEN> doc_ids_{};
  std::array<std::uint32_t, bitpacker::BLOCK_LEN> term_freqs_{};
  std::size_t block_len_ = 0;
  std::vector<std::uint8_t> postings_write_;  // the open term's blocks and tail
  SkipSerializer skip_write_;
  const IndexRecordOption mode_;
  const std::optional<fieldnorm::FieldNormReader> fieldnorm_reader_;
  // BM25's length normalisation per field-norm id for this field's average
  // length; present when the field has norms for at least one document.
  std::optional<std::array<float, 256>> tf_cache_;
  bool use_block_max_ = false;  // the open term records block-max pairs
  bool term_has_freq_ = false;
};

// Writes one field: its terms in strictly increasing order, each with its
// documents in strictly increasing order.
class FieldSerializer {
 public:
  // The three writers are the field's sections of the term dictionary,
  // postings and positions files; they must outlive the serializer. Writes
  // the postings header at once.
  FieldSerializer(common::Write* term_dictionary_write, common::Write* postings_write,
                  common::Write* positions_write, IndexRecordOption mode, std::uint64_t total_num_tokens,
                  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);

  // Opens a term. A term not greater than the previous one is refused by
  // the dictionary with an I/O error. term_doc_freq is the producer's count
  // of the term's documents (it only feeds block-max data); record_term_freq
  // false writes the term without frequencies.
  void new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq, bool record_term_freq);
  // In a field with positions, position_deltas holds term_freq deltas: the
  // first position, then the differences between consecutive ones.
  void write_doc(DocId doc_id, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas);
  // Writes the open term; nothing when no term is open.
  void close_term();
  void close();

 private:
  termdict::TermDictionaryBuilder term_dictionary_builder_;
  PostingsSerializer postings_serializer_;
  std::optional<positions::PositionSerializer> positions_serializer_opt_;
  termdict::TermInfo current_term_info_;
  bool term_open_ = false;
  common::Write* postings_write_;
  // Postings bytes written after the section's 8-byte header: the offset of
  // the next term's record.
  std::uint64_t postings_written_ = 0;
};

// The record option a field's postings are written with.
IndexRecordOption field_record_option(const schema::FieldEntry& entry);

// The inverted index writer of one segment. `CompositeWrite` is the directory
// layer's composite-file writer: for_field(Field) starts the field's part 0
// and returns a common::Write& to append to (a part is started once);
// close() writes the part table and terminates the file. Its I/O errors pass
// through.
template <class CompositeWrite>
class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(CompositeWrite terms_write, CompositeWrite postings_write, CompositeWrite positions_write,
                          schema::Schema schema)
      : terms_write_(std::move(terms_write)),
        postings_write_(std::move(postings_write)),
        positions_write_(std::move(positions_write)),
        schema_(std::move(schema)) {}

  // Opens the field's three sections in this order; fields come in
  // increasing order, one at a time, each once.
  FieldSerializer new_field(schema::Field field, std::uint64_t total_num_tokens,
                            std::optional<fieldnorm::FieldNormReader> fieldnorm_reader) {
    const schema::FieldEntry& entry = schema_.get_field_entry(field);
    common::Write& term_dictionary = terms_write_.for_field(field);
    common::Write& postings = postings_write_.for_field(field);
    common::Write& positions = positions_write_.for_field(field);
    return FieldSerializer(&term_dictionary, &postings, &positions, field_record_option(entry), total_num_tokens,
                           std::move(fieldnorm_reader));
  }

  void close() {
    terms_write_.close();
    postings_write_.close();
    positions_write_.close();
  }

 private:
  CompositeWrite terms_write_;
  CompositeWrite postings_write_;
  CompositeWrite positions_write_;
  schema::Schema schema_;
};

}  // namespace scrivel::postings
