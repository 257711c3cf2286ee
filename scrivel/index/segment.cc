/*
 * Opens a component through the index's managed directory, under the record's file name.
 */
#include "scrivel/index/segment.h"

namespace scrivel::index {

common::FileSlice Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(relative_path(component));
}

}  // namespace scrivel::index
