// The postings of a term, read through a segment's inverted index reader:
// the reader locates a term's bytes, these functions decode them.
//
// Every error is a ScrivelError: IoError for a term info whose ranges lie
// outside the field's data or for a cut VInt, DataCorruption for a record
// that contradicts itself. Nothing is read outside the field's data.
//
// Format: docs/scrivel_postings_format.md
#pragma once

#include <optional>

#include "scrivel/postings/block_segment_postings.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/reader/inverted_index_reader.h"
#include "scrivel/schema/index_record_option.h"
#include "scrivel/schema/term.h"
#include "scrivel/termdict/term_info.h"

namespace scrivel::postings {

// The term's postings, or none when the segment does not hold it. `option`
// is what the caller wants; it is downgraded to what the field holds, so a
// field indexed without positions never yields positions, nor does a term
// recorded without them (a non-text value in a JSON field).
std::optional<SegmentPostings> read_postings(const reader::InvertedIndexReader& reader, const schema::Term& term,
                                             IndexRecordOption option);
SegmentPostings read_postings_from_terminfo(const reader::InvertedIndexReader& reader,
                                            const termdict::TermInfo& term_info, IndexRecordOption option);
// Block by block, without positions.
BlockSegmentPostings read_block_postings_from_terminfo(const reader::InvertedIndexReader& reader,
                                                       const termdict::TermInfo& term_info, IndexRecordOption option);

}  // namespace scrivel::postings
