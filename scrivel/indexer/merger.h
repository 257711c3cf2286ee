// IndexMerger: combines several segments of one index into one new segment.
// The alive documents of the sources are stacked in the order the segments
// are given (doc_id_mapping.h); deleted documents are dropped. Every
// component of the new segment is written through its SegmentSerializer:
// field norms (copied by id), the inverted index (postings_merge.h), the
// document store (whole compressed blocks copied when a source has no
// deletes, at least 6 blocks and the same compressor; else document by
// document) and the columns.
//
// A merger serves one write(), on one thread; it only reads its sources,
// whose files stay open while it lives. Several mergers may run at once
// over disjoint segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/columnar/column_type.h"
#include "scrivel/columnar/columnar_reader.h"
#include "scrivel/columnar/merge.h"
#include "scrivel/common/io.h"
#include "scrivel/index/segment.h"
#include "scrivel/indexer/doc_id_mapping.h"
#include "scrivel/indexer/segment_serializer.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/schema/schema.h"
#include "scrivel/store/block_codec.h"
#include "scrivel/store/store_writer.h"

namespace scrivel::indexer {

// Document numbers of a merged segment stay below END_OF_DOCS.
inline constexpr std::uint64_t MAX_DOCS_PER_MERGED_SEGMENT = 2'147'483'648;

// Terms or documents a merger copies between two looks at its stop flag.
inline constexpr std::size_t STOP_CHECK_INTERVAL = 1024;

// A source store of fewer blocks than this is re-compressed rather than
// copied: copying would leave the merged store with small blocks.
inline constexpr std::size_t MIN_NUM_BLOCKS_TO_STACK = 6;

class IndexMerger {
 public:
  // Opens a reader on every segment whose record counts an alive document,
  // in the given order (a segment without one takes no ordinal). Throws
  // ScrivelError: a reader's open error; InvalidArgument "The segment
  // resulting from this merge would have N docs,which exceeds the limit
  // 2147483648." when the alive documents reach that limit.
  IndexMerger(schema::Schema schema, const std::vector<index::Segment>& segments);

  // From now on, write() gives up once *stop is set: it throws SystemError
  // "Segment updater killed" between its components and every
  // STOP_CHECK_INTERVAL terms or documents. *stop must outlive the merger.
  void stop_when(const std::atomic<bool>& stop) { stop_ = &stop; }

  // Documents of the merged segment.
  std::uint32_t max_doc() const { return max_doc_; }
  const std::vector<reader::SegmentReader>& readers() const { return readers_; }

  // Writes and closes every component of the merged segment and returns its
  // document count. Throws ScrivelError at the first failure (later steps do
  // not run; the serializer is dropped with its files unfinished), among
  // them DataCorruption for a source whose files contradict its document
  // count.
  std::uint32_t write(SegmentSerializer serializer) &&;

 private:
  void write_fieldnorms(FieldNormsSerializer fieldnorms_serializer, const SegmentDocIdMapping& doc_id_mapping) const;
  // Defined with the postings merge (postings_merge.cc).
  void write_postings(InvertedIndexSerializer& serializer, const reader::FieldNormReaders& fieldnorm_readers,
                      const SegmentDocIdMapping& doc_id_mapping) const;
  void write_storable_fields(store::StoreWriter& store_writer, store::Compressor compressor) const;
  void write_fast_fields(common::Write* fast_field_write, SegmentDocIdMapping doc_id_mapping) const;

  // Throws SystemError "Segment updater killed" once *stop_ is set.
  void throw_if_stopped() const;

  schema::Schema schema_;
  const std::atomic<bool>* stop_ = nullptr;     // none: never stops
  std::vector<reader::SegmentReader> readers_;  // position = segment ordinal
  std::uint32_t max_doc_ = 0;                   // alive documents of all readers
};

// (name, column type) of every fast field of the schema but JSON objects, in
// schema order: the columns a merged segment has even when no source does.
std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const schema::Schema& schema);

// The row order of the column merge: the sources end to end without
// deletes, else the mapping's rows one by one.
columnar::MergeRowOrder convert_to_merge_order(
    const std::vector<std::shared_ptr<const columnar::ColumnarReader>>& columnars, SegmentDocIdMapping doc_id_mapping);

}  // namespace scrivel::indexer
