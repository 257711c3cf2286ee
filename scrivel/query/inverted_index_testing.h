// For query tests: a real segment in an in-memory index whose fields hold
// given terms, written with the postings serializer and read back through
// the segment reader.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/postings/serializer.h"
#include "scrivel/query/scorer.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/reader/segment_testing.h"
#include "scrivel/schema/schema.h"
#include "src/base/bytes.h"

namespace scrivel::query::testing {

// Dictionary key (a term's bytes without the type code) -> its documents.
using FieldPostings = std::map<std::string, std::vector<DocId>>;

// Field 0 "text" (document ids and frequencies), field 1 "title" (document
// ids only), field 2 "stored" (not indexed).
inline schema::Schema terms_schema() {
  schema::SchemaBuilder b;
  b.add_text_field("text", schema::TextOptions().set_indexing_options(
                               schema::TextFieldIndexing().set_index_option(schema::IndexRecordOption::WithFreqs)));
  b.add_text_field("title", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing()));
  b.add_text_field("stored", schema::TextOptions().set_stored());
  return b.build();
}

class TermsSegment {
 public:
  // Documents must be increasing per term; they are not checked against
  // max_doc, so damaged postings can be made.
  TermsSegment(DocId max_doc, const std::map<schema::Field, FieldPostings>& fields,
               const std::vector<DocId>& deleted = {})
      : reader_(open(max_doc, fields, deleted)) {}
  operator const reader::SegmentReader&() const { return reader_; }
  const reader::SegmentReader& reader() const { return reader_; }

 private:
  static reader::SegmentReader open(DocId max_doc, const std::map<schema::Field, FieldPostings>& fields,
                                    const std::vector<DocId>& deleted) {
    const schema::Schema schema = terms_schema();
    const index::Index index = index::IndexBuilder().schema(schema).create_in_ram();
    reader::testing::SegmentFilesWriter writer(index, max_doc);
    auto [terms, postings, positions] = writer.take_inverted_index_writers();
    postings::InvertedIndexSerializer<reader::testing::CompositeSink> serializer(
        std::move(terms), std::move(postings), std::move(positions), schema);
    for (const auto& [field, keys] : fields) {
      const bool freqs = schema.get_field_entry(field).field_type().get_index_record_option()->has_freq();
      postings::FieldSerializer field_serializer = serializer.new_field(field, 0, std::nullopt);
      for (const auto& [key, docs] : keys) {
        field_serializer.new_term(ruvonex::base::bytes_of(key), static_cast<std::uint32_t>(docs.size()), freqs);
        for (const DocId d : docs) field_serializer.write_doc(d, 1, {});
        field_serializer.close_term();
      }
      field_serializer.close();
    }
    serializer.close();
    return reader::SegmentReader::open(index.segment(writer.finish(deleted)));
  }

  reader::SegmentReader reader_;
};

}  // namespace scrivel::query::testing
