/*
 * Looks up a field's terms and cuts out the bytes that belong to them. A caller first gets a term
 * info from the dictionary and then passes it to postings_bytes or positions_bytes, which check
 * its range against the field's slice before they read.
 */
#include "scrivel/reader/inverted_index_reader.h"

#include <span>
#include <string>

#include "scrivel/common/io_error.h"

namespace scrivel::reader {

using common::IoError;
using common::IoErrorKind;

InvertedIndexReader InvertedIndexReader::empty(schema::IndexRecordOption record_option) {
  return InvertedIndexReader(termdict::TermDictionary::empty(), common::FileSlice::empty(),
                             common::FileSlice::empty(), record_option, 0);
}

std::optional<termdict::TermInfo> InvertedIndexReader::get_term_info(const schema::Term& term) const {
  // The dictionary covers a single field, so the key is the term's value without the field. The
  // cast views the same characters as unsigned bytes.
  const std::string_view key = term.serialized_value_payload();
  return termdict_.get(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

std::uint32_t InvertedIndexReader::doc_freq(const schema::Term& term) const {
  const std::optional<termdict::TermInfo> info = get_term_info(term);
  return info ? info->doc_freq : 0;
}

common::SharedBytes read_checked_range(const common::FileSlice& slice, common::ByteRange range) {
  // An end equal to the length is allowed. Once the end fits, the second test bounds the start
  // too: in a slice of 8 bytes, 3..8 passes, while 3..9 and 5..4 throw.
  if (range.end > slice.len()) {
    throw IoError(IoErrorKind::InvalidData, "end of requested range exceeds the fileslice length (" +
                                                std::to_string(range.end) + " > " + std::to_string(slice.len()) + ")");
  }
  if (range.start > range.end) {
    throw IoError(IoErrorKind::InvalidData, "requested range starts after its end (" + std::to_string(range.start) +
                                                " > " + std::to_string(range.end) + ")");
  }
  return slice.read_bytes_slice(range);
}

common::SharedBytes InvertedIndexReader::postings_bytes(const termdict::TermInfo& term_info) const {
  return read_checked_range(postings_file_slice_, term_info.postings_range);
}

common::SharedBytes InvertedIndexReader::positions_bytes(const termdict::TermInfo& term_info) const {
  return read_checked_range(positions_file_slice_, term_info.positions_range);
}

}  // namespace scrivel::reader
