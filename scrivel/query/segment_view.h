// What the query layer reads of a searcher: its segment readers in order.
// The index reader's searcher takes its place once it exists here.
#pragma once

#include <cstddef>

#include "scrivel/reader/segment_reader.h"

namespace scrivel::query {

using reader::SegmentReader;

class SearcherView {
 public:
  virtual ~SearcherView() = default;
  virtual std::size_t num_segments() const = 0;
  // ord below num_segments().
  virtual const SegmentReader& segment(std::size_t ord) const = 0;
};

}  // namespace scrivel::query
