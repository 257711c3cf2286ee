// Replaces one component of a small segment with arbitrary bytes (the first
// input byte picks which), opens the segment and reads everything through
// it. Damaged input may only end in a ScrivelError.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/reader/segment_testing.h"

namespace {

using namespace scrivel;
using index::SegmentComponent;

// The title field records positions, so reading it through touches the terms, postings and
// positions files alike.
schema::Schema fuzz_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", schema::TextOptions().set_indexing_options(schema::TextFieldIndexing().set_index_option(
                                      schema::IndexRecordOption::WithFreqsAndPositions)));
  return builder.build();
}

// max_doc comes from the meta, which stays intact, so these loops run over 3 documents however
// damaged the file is. The first error ends the walk; as one component is replaced per run, the
// parts read before it do not get in its way.
void read_everything(const reader::SegmentReader& segment) {
  const schema::Field title(0);
  for (common::DocId doc = 0; doc < segment.max_doc(); ++doc) segment.is_deleted(doc);
  const fieldnorm::FieldNormReader norms = segment.get_fieldnorms_reader(title);
  for (common::DocId doc = 0; doc < segment.max_doc(); ++doc) norms.fieldnorm_id(doc);
  const auto inverted = segment.inverted_index(title);
  auto terms = inverted->terms().stream();
  while (terms.advance()) {
    inverted->postings_bytes(terms.value());
    inverted->positions_bytes(terms.value());
  }
  const store::StoreReader store = segment.get_store_reader(1);
  for (common::DocId doc = 0; doc < segment.max_doc(); ++doc) store.get(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const schema::Schema schema = fuzz_schema();
  // Choosing the component takes one byte; with exactly one, the body is empty and the file gets
  // no bytes.
  if (size == 0) return 0;
  static constexpr SegmentComponent TARGETS[] = {SegmentComponent::Terms, SegmentComponent::Postings,
                                                 SegmentComponent::Positions, SegmentComponent::FieldNorms,
                                                 SegmentComponent::Store, SegmentComponent::Delete};
  // The remainder stays within the six entries: a first byte of 7 gives 7 % 6 = 1, Postings.
  const SegmentComponent target = TARGETS[data[0] % std::size(TARGETS)];
  const std::vector<std::uint8_t> body(data + 1, data + size);

  index::Index index = index::IndexBuilder().schema(schema).create_in_ram();
  reader::testing::SegmentFilesWriter writer(index, 3);
  writer.add_field(schema::Field(0), 4, {{"a", termdict::TermInfo{2, {0, 2}, {0, 1}}}}, {1, 2}, {3});
  writer.add_fieldnorms(schema::Field(0), {1, 2, 3});
  // The base segment has no deletes file to replace, so for Delete the body goes in through finish
  // as that file; the other targets are rewritten below under the path the meta names.
  index::SegmentMeta meta = target == SegmentComponent::Delete ? writer.finish({}, 1, body) : writer.finish();
  if (target != SegmentComponent::Delete) {
    const std::string path = meta.relative_path(target);
    index.directory().delete_file(path);
    directory::WritePtr file = index.directory().open_write(path);
    common::write_all_to(*file, common::Bytes(body));
    file->terminate();
  }
  // Term ranges are checked only when their bytes are read, and postings_bytes and positions_bytes
  // then throw a plain IoError, so both types are caught.
  try {
    read_everything(reader::SegmentReader::open(index.segment(meta)));
  } catch (const error::ScrivelError&) {
  } catch (const common::IoError&) {
  }
  return 0;
}
