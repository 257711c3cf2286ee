// InvertedIndexReader: one field's term dictionary, postings and positions
// in one segment. It hands out term infos and the byte ranges a term's
// postings and positions occupy; the postings layer decodes them
// (postings::read_postings and its siblings).
//
// Immutable and shared by any number of threads.
#pragma once

#include <cstdint>
#include <optional>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/shared_bytes.h"
#include "scrivel/schema/index_record_option.h"
#include "scrivel/schema/term.h"
#include "scrivel/termdict/term_info.h"
#include "scrivel/termdict/termdict.h"

namespace scrivel::reader {

class InvertedIndexReader {
 public:
  // `postings` is the field's postings without their 8-byte header.
  InvertedIndexReader(termdict::TermDictionary termdict, common::FileSlice postings, common::FileSlice positions,
                      schema::IndexRecordOption record_option, std::uint64_t total_num_tokens)
      : termdict_(std::move(termdict)),
        postings_file_slice_(std::move(postings)),
        positions_file_slice_(std::move(positions)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens) {}
  // No terms, no postings, no positions, no tokens.
  static InvertedIndexReader empty(schema::IndexRecordOption record_option);

  const termdict::TermDictionary& terms() const { return termdict_; }
  schema::IndexRecordOption record_option() const { return record_option_; }
  // Tokens indexed in the field over the whole segment.
  std::uint64_t total_num_tokens() const { return total_num_tokens_; }
  const common::FileSlice& postings_file_slice() const { return postings_file_slice_; }
  const common::FileSlice& positions_file_slice() const { return positions_file_slice_; }

  // The term's info, or none when the segment does not hold it. The term's
  // field is not checked: it must be this reader's field.
  std::optional<termdict::TermInfo> get_term_info(const schema::Term& term) const;
  // Documents of the segment holding the term, 0 when none does.
  std::uint32_t doc_freq(const schema::Term& term) const;

  // The bytes of a term's postings record and of its positions record.
  // Throws common::IoError (InvalidData) for a range that is reversed or
  // ends beyond the field's data ("end of requested range exceeds the
  // fileslice length (end > length)"): the term info is corrupt.
  common::SharedBytes postings_bytes(const termdict::TermInfo& term_info) const;
  common::SharedBytes positions_bytes(const termdict::TermInfo& term_info) const;

 private:
  termdict::TermDictionary termdict_;
  common::FileSlice postings_file_slice_;   // after the total_num_tokens header
  common::FileSlice positions_file_slice_;  // possibly empty
  schema::IndexRecordOption record_option_;  // what the field's postings hold
  std::uint64_t total_num_tokens_;
};

// The bytes of `range` within `slice`, checked as postings_bytes does.
common::SharedBytes read_checked_range(const common::FileSlice& slice, common::ByteRange range);

}  // namespace scrivel::reader
