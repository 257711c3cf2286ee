// Segment: one segment record of an index together with the index it
// belongs to; opens the segment's component files.
#pragma once

#include <string>
#include <utility>

#include "scrivel/common/file_slice.h"
#include "scrivel/index/index.h"
#include "scrivel/index/index_meta.h"

namespace scrivel::index {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  std::string relative_path(SegmentComponent component) const { return meta_.relative_path(component); }
  // The component's body, its footer checked and stripped. Throws
  // directory::OpenReadError as the managed directory reports it.
  common::FileSlice open_read(SegmentComponent component) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace scrivel::index
