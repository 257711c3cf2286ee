#include "scrivel/indexer/new_segment.h"

#include <string>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/directory/directory_error.h"
#include "scrivel/directory/managed_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/index/segment_id.h"

namespace scrivel::indexer {

NewSegment NewSegment::create(const index::Index& index) {
  NewSegment segment{std::shared_ptr<directory::Directory>(index.directory().box_clone()),
                     index.schema(),
                     index.settings(),
                     index.tokenizers(),
                     index.fast_field_tokenizer(),
                     index.new_segment_meta(index::SegmentId::generate_random(), 0)};
  // Every component but the deletes, which come later if at all. One update
  // of ".managed.json" (a write and two syncs) instead of one per file is
  // most of what creating a small segment costs on a disk.
  std::vector<std::string> names;
  for (const index::SegmentComponent component : index::ALL_SEGMENT_COMPONENTS) {
    if (component != index::SegmentComponent::Delete) names.push_back(segment.meta.relative_path(component));
  }
  try {
    index.directory().register_files_as_managed(names);
  } catch (const common::IoError& e) {
    throw error::ScrivelError::io_error(e);
  }
  return segment;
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
