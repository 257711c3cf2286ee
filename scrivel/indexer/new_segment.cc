#include "scrivel/indexer/new_segment.h"

#include "scrivel/directory/directory_error.h"
#include "scrivel/index/segment_id.h"

namespace scrivel::indexer {

NewSegment NewSegment::create(const index::Index& index) {
  return NewSegment{std::shared_ptr<directory::Directory>(index.directory().box_clone()),
                    index.schema(),
                    index.settings(),
                    index.tokenizers(),
                    index.fast_field_tokenizer(),
                    index.new_segment_meta(index::SegmentId::generate_random(), 0)};
}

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
