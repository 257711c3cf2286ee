#include "scrivel/postings/inverted_index_postings.h"

#include <utility>

#include "scrivel/common/io_error.h"
#include "scrivel/error/error.h"

namespace scrivel::postings {

std::optional<SegmentPostings> read_postings(const reader::InvertedIndexReader& reader, const schema::Term& term,
                                             IndexRecordOption option) {
  const std::optional<termdict::TermInfo> term_info = error::io_errors_as_scrivel_errors([&] { return reader.get_term_info(term); });
  if (!term_info) return std::nullopt;
  return read_postings_from_terminfo(reader, *term_info, option);
}

SegmentPostings read_postings_from_terminfo(const reader::InvertedIndexReader& reader,
                                            const termdict::TermInfo& term_info, IndexRecordOption option) {
  const IndexRecordOption effective = option.downgrade(reader.record_option());
  BlockSegmentPostings block_postings = read_block_postings_from_terminfo(reader, term_info, effective);
  if (effective != IndexRecordOption::WithFreqsAndPositions) return SegmentPostings(std::move(block_postings), std::nullopt);
  positions::PositionReader positions =
      error::io_errors_as_scrivel_errors([&] { return positions::PositionReader::open(reader.positions_bytes(term_info)); });
  // A term of a field with positions may still have none: the non-text
  // values of a JSON field record document ids only, and their empty record
  // must not be read as if it held a position per occurrence.
  if (positions.max_num_deltas() == 0) return SegmentPostings(std::move(block_postings), std::nullopt);
  return SegmentPostings(std::move(block_postings), std::move(positions));
}

BlockSegmentPostings read_block_postings_from_terminfo(const reader::InvertedIndexReader& reader,
                                                       const termdict::TermInfo& term_info, IndexRecordOption option) {
  return error::io_errors_as_scrivel_errors([&] {
    return BlockSegmentPostings::open(term_info.doc_freq, reader.postings_bytes(term_info), reader.record_option(),
                                      option);
  });
}

}  // namespace scrivel::postings
