// For range query tests: a real segment of given documents in an in-memory
// index, its columnar file written by the fast-field writer.
#pragma once

#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/fastfield/fast_fields_writer.h"
#include "scrivel/index/index.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/reader/segment_testing.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/tokenizer/tokenizer_manager.h"

namespace scrivel::query::testing {

// Owns the opened reader and converts to a const reference to it, so a ColumnSegment can be passed
// wherever a segment reader is expected. It must outlive any such reference.
class ColumnSegment {
 public:
  ColumnSegment(const schema::Schema& schema, const std::vector<schema::document::CompactDoc>& docs,
                const std::vector<DocId>& deleted = {})
      : reader_(open(schema, docs, deleted)) {}
  operator const reader::SegmentReader&() const { return reader_; }
  const reader::SegmentReader& reader() const { return reader_; }

 private:
  // Static because it runs in the constructor's initializer list, before the reader member exists.
  static reader::SegmentReader open(const schema::Schema& schema, const std::vector<schema::document::CompactDoc>& docs,
                                    const std::vector<DocId>& deleted) {
    const index::Index index = index::IndexBuilder().schema(schema).create_in_ram();
    fastfield::FastFieldsWriter fast =
        fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(schema, tokenizer::TokenizerManager());
    for (const schema::document::CompactDoc& doc : docs) fast.add_document(doc);
    std::vector<std::uint8_t> columnar_file;
    common::VecWriter sink(&columnar_file);
    // Serializing uses up the writer and fills columnar_file through the sink, so it has to come
    // after the last document and before the bytes are moved into the segment.
    std::move(fast).serialize(&sink);
    // The document count is passed separately, as this writer receives only the finished column
    // bytes and never the documents.
    reader::testing::SegmentFilesWriter writer(index, static_cast<std::uint32_t>(docs.size()));
    writer.set_fast_fields(std::move(columnar_file));
    return reader::SegmentReader::open(index.segment(writer.finish(deleted)));
  }

  reader::SegmentReader reader_;
};

}  // namespace scrivel::query::testing
