// SegmentSerializer: the open component files of one segment while it is
// written, by the segment writer (from added documents) or by a merge. It
// creates all six files at once, in this order: ".store", ".fast",
// ".fieldnorm", ".term", ".idx", ".pos" (every segment has all six, empty
// ones included), and close() completes them in a fixed order. Dropped
// without close(), it leaves its files incomplete; no metadata ever names
// such files, and file collection removes them.
//
// One thread uses a serializer; the document store may compress its blocks
// on a thread of its own, which close() joins.
#pragma once

#include <cstddef>
#include <optional>

#include "scrivel/common/writer.h"
#include "scrivel/directory/composite_file.h"
#include "scrivel/fieldnorm/serializer.h"
#include "scrivel/indexer/new_segment.h"
#include "scrivel/postings/serializer.h"
#include "scrivel/store/store_writer.h"

namespace scrivel::indexer {

using FieldNormsSerializer = fieldnorm::FieldNormsSerializer<directory::CompositeWrite>;
using InvertedIndexSerializer = postings::InvertedIndexSerializer<directory::CompositeWrite>;

class SegmentSerializer {
 public:
  // Creates the six component files and the document store writer (with its
  // compressor thread when the index settings ask for one). Throws
  // ScrivelError: OpenWriteError for a file that cannot be created (the files
  // created before it stay behind), IoError when the thread cannot start.
  static SegmentSerializer for_segment(NewSegment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept;
  SegmentSerializer& operator=(SegmentSerializer&&) = delete;
  ~SegmentSerializer();

  const NewSegment& segment() const { return segment_; }
  store::StoreWriter& get_store_writer() { return store_writer_; }
  common::TerminatingBufWriter& get_fast_field_write() { return *fast_field_write_; }
  InvertedIndexSerializer& get_postings_serializer() { return postings_serializer_; }

  // The field-norm file's writer, handed over once: the caller then writes
  // and closes that file itself. Nothing when it was taken already.
  std::optional<FieldNormsSerializer> extract_fieldnorms_serializer();

  // The document store's buffered block and offsets; the other files write
  // through and hold nothing worth counting.
  std::size_t mem_usage() const { return store_writer_.mem_usage(); }

  // Completes the files in this order: field norms (unless taken out),
  // columns, term dictionary, postings, positions, then the document store,
  // whose compressor thread is joined. The first failure is thrown as a
  // ScrivelError (IoError for an I/O error) and leaves the later files
  // without their footers.
  void close() &&;

 private:
  SegmentSerializer(NewSegment segment, store::StoreWriter store_writer, directory::WritePtr fast_field_write,
                    FieldNormsSerializer fieldnorms_serializer, InvertedIndexSerializer postings_serializer);

  NewSegment segment_;
  store::StoreWriter store_writer_;
  directory::WritePtr fast_field_write_;  // null once terminated
  std::optional<FieldNormsSerializer> fieldnorms_serializer_;
  InvertedIndexSerializer postings_serializer_;
};

}  // namespace scrivel::indexer
