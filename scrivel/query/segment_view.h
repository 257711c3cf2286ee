// What the query layer reads of a segment and of a searcher. The readers of
// the directories layer implement these; queries never open files themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scrivel/docset/docset.h"

namespace scrivel::query {

class SegmentView {
 public:
  virtual ~SegmentView() = default;
  // Highest document id plus one, deleted documents included.
  virtual docset::DocId max_doc() const = 0;
  // Alive documents.
  virtual docset::DocId num_docs() const = 0;
  // Null when the segment has no deleted document.
  virtual const docset::AliveBitSet* alive_bitset() const = 0;
};

class SearcherView {
 public:
  virtual ~SearcherView() = default;
  virtual std::size_t num_segments() const = 0;
  // ord below num_segments().
  virtual const SegmentView& segment(std::size_t ord) const = 0;
};

}  // namespace scrivel::query
