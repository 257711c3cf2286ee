// What the query layer reads of a segment and of a searcher. The readers of
// the directories layer implement these; queries never open files themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scrivel/docset/docset.h"
#include "scrivel/postings/block_segment_postings.h"
#include "scrivel/schema/field.h"
#include "scrivel/termdict/term_info.h"
#include "scrivel/termdict/termdict.h"

namespace scrivel::query {

// What the query layer reads of one field's inverted index in a segment.
class InvertedIndexView {
 public:
  virtual ~InvertedIndexView() = default;
  virtual const termdict::TermDictionary& terms() const = 0;
  // A term's postings, document ids only, standing on the first block.
  // Damaged postings throw ScrivelError or common::IoError.
  virtual postings::BlockSegmentPostings read_block_postings_basic(const termdict::TermInfo& term_info) const = 0;
};

class SegmentView {
 public:
  virtual ~SegmentView() = default;
  // Highest document id plus one, deleted documents included.
  virtual docset::DocId max_doc() const = 0;
  // Alive documents.
  virtual docset::DocId num_docs() const = 0;
  // Null when the segment has no deleted document.
  virtual const docset::AliveBitSet* alive_bitset() const = 0;
  // The field's inverted index; a field without terms in the segment has an
  // empty one. Failures to open it are thrown as ScrivelError.
  virtual std::shared_ptr<const InvertedIndexView> inverted_index(schema::Field field) const = 0;
};

class SearcherView {
 public:
  virtual ~SearcherView() = default;
  virtual std::size_t num_segments() const = 0;
  // ord below num_segments().
  virtual const SegmentView& segment(std::size_t ord) const = 0;
};

}  // namespace scrivel::query
