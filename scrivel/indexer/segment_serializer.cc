/*
 * Opens the component files of one segment, wraps each in the writer for its format, and later
 * completes them in a fixed order. for_segment does all the opening before an object exists, so a
 * SegmentSerializer always starts with its full set of writers. The field-norm writer can leave
 * early through extract_fieldnorms_serializer, and close() then skips it.
 */
#include "scrivel/indexer/segment_serializer.h"

#include <utility>

#include "scrivel/common/io_error.h"
#include "scrivel/error/error.h"

namespace scrivel::indexer {

using index::SegmentComponent;

SegmentSerializer SegmentSerializer::for_segment(NewSegment segment) {
  // A copy, so the settings do not depend on the segment, which is moved into the result at the
  // end.
  const index::IndexSettings settings = segment.settings;
  directory::WritePtr store_write = segment.open_write(SegmentComponent::Store);
  std::optional<store::StoreWriter> store_writer;
  // Only the store writer's construction is inside the try; what open_write throws passes through
  // unchanged. The optional lets the writer outlive the block.
  try {
    store_writer.emplace(std::move(store_write), settings.docstore_compression,
                         static_cast<std::size_t>(settings.docstore_blocksize),
                         settings.docstore_compress_dedicated_thread);
  } catch (const common::IoError& e) {
    throw error::ScrivelError::io_error(e);
  }
  directory::WritePtr fast_field_write = segment.open_write(SegmentComponent::FastFields);
  FieldNormsSerializer fieldnorms(directory::CompositeWrite::wrap(segment.open_write(SegmentComponent::FieldNorms)));
  auto terms = directory::CompositeWrite::wrap(segment.open_write(SegmentComponent::Terms));
  auto postings = directory::CompositeWrite::wrap(segment.open_write(SegmentComponent::Postings));
  auto positions = directory::CompositeWrite::wrap(segment.open_write(SegmentComponent::Positions));
  InvertedIndexSerializer postings_serializer(std::move(terms), std::move(postings), std::move(positions),
                                              segment.schema);
  // The segment is moved only here, after the last open_write call and the last use of its schema.
  return SegmentSerializer(std::move(segment), std::move(*store_writer), std::move(fast_field_write),
                           std::move(fieldnorms), std::move(postings_serializer));
}

SegmentSerializer::SegmentSerializer(NewSegment segment, store::StoreWriter store_writer,
                                     directory::WritePtr fast_field_write, FieldNormsSerializer fieldnorms_serializer,
                                     InvertedIndexSerializer postings_serializer)
    : segment_(std::move(segment)),
      store_writer_(std::move(store_writer)),
      fast_field_write_(std::move(fast_field_write)),
      fieldnorms_serializer_(std::move(fieldnorms_serializer)),
      postings_serializer_(std::move(postings_serializer)) {}

SegmentSerializer::SegmentSerializer(SegmentSerializer&&) noexcept = default;
SegmentSerializer::~SegmentSerializer() = default;

std::optional<FieldNormsSerializer> SegmentSerializer::extract_fieldnorms_serializer() {
  // The exchange leaves the member empty. Moving out of the optional alone would leave it engaged
  // with a moved-from writer, which close() would then close again.
  return std::exchange(fieldnorms_serializer_, std::nullopt);
}

void SegmentSerializer::close() && {
  try {
    // Taking the writer out through the same method covers both cases: one handed over earlier
    // yields nothing and is left to its new owner.
    if (std::optional<FieldNormsSerializer> fieldnorms = extract_fieldnorms_serializer()) fieldnorms->close();
    // Moved to a local, which leaves the member null and releases the file when the block ends,
    // also on a throw. get_fast_field_write must not be called after this.
    const directory::WritePtr fast_field_write = std::move(fast_field_write_);
    fast_field_write->flush();
    // Flushed first, so the buffered column bytes are in the file before it is completed.
    fast_field_write->terminate();
    postings_serializer_.close();
    store_writer_.close();
  } catch (const common::IoError& e) {
    throw error::ScrivelError::io_error(e);
  }
}

}  // namespace scrivel::indexer
