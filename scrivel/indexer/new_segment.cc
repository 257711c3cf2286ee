#include "scrivel/indexer/new_segment.h"

#include "scrivel/directory/directory_error.h"

namespace scrivel::indexer {

directory::WritePtr NewSegment::open_write(index::SegmentComponent component) const {
  try {
    return directory->open_write(meta.relative_path(component));
  } catch (const directory::OpenWriteError& e) {
    throw directory::to_scrivel_error(e);
  }
}

common::FileSlice NewSegment::open_read(index::SegmentComponent component) const {
  try {
    return directory->open_read(meta.relative_path(component));
  } catch (const directory::OpenReadError& e) {
    throw directory::to_scrivel_error(e);
  }
}

}  // namespace scrivel::indexer
