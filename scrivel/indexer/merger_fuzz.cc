// Merges two small segments (the second with a deleted document) after
// damaging one component file of the second: the input's first byte picks
// the file, the next two an offset, and the rest is written over the file's
// bytes from there (the file grows when it runs past the end). Damaged input
// may only end in a ScrivelError; the merge must not read outside its data.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/index/segment_id.h"
#include "scrivel/indexer/merger.h"
#include "scrivel/indexer/segment_writer.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/numeric_options.h"
#include "scrivel/schema/text_options.h"

namespace {

using namespace scrivel;
using index::SegmentComponent;

// The order matters: the input's first byte modulo 7 indexes this list, so moving an entry changes
// what existing inputs damage. A first byte of 9, for example, picks index 2, Positions.
// build_sources also walks it to copy the files, leaving out Delete.
constexpr SegmentComponent TARGETS[] = {SegmentComponent::Terms,      SegmentComponent::Postings,
                                        SegmentComponent::Positions,  SegmentComponent::FieldNorms,
                                        SegmentComponent::Store,      SegmentComponent::FastFields,
                                        SegmentComponent::Delete};

// build_sources addresses the fields by number, so "body" must stay Field(0) and "num" Field(1).
schema::Schema fuzz_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("body", schema::TextOptions()
                                     .set_indexing_options(schema::TextFieldIndexing().set_index_option(
                                         schema::IndexRecordOption::WithFreqsAndPositions))
                                     .set_stored());
  builder.add_field(schema::FieldEntry("num", schema::FieldType::u64(schema::NumericOptions().set_fast().set_indexed())));
  return builder.build();
}

// Serves both the source segments and the merge's output. The record starts with 0 documents
// because the count is only known after writing, so callers must take it from the writer.
indexer::NewSegment new_segment(const index::Index& index) {
  return indexer::NewSegment{std::shared_ptr<directory::Directory>(index.directory().box_clone()),
                             index.schema(),
                             index.settings(),
                             index.tokenizers(),
                             index.fast_field_tokenizer(),
                             index.new_segment_meta(index::SegmentId::generate_random(), 0)};
}

// Two segments written once; every run copies their files into a fresh index.
struct Sources {
  struct Segment {
    // Kept so that each run can rebuild a record with the same id, from which the file paths
    // follow.
    index::SegmentId id;
    std::uint32_t max_doc = 0;
    std::vector<common::DocId> deleted;
    std::map<SegmentComponent, std::vector<std::uint8_t>> files;  // bodies, without footers
  };
  std::vector<Segment> segments;
};

// Writes segments of 4 and 5 documents, then reads their files back into memory.
Sources build_sources(const schema::Schema& schema) {
  const index::Index index = index::IndexBuilder().schema(schema).create_in_ram();
  Sources sources;
  for (std::uint32_t s = 0; s < 2; ++s) {
    const indexer::NewSegment segment = new_segment(index);
    indexer::SegmentWriter writer = indexer::SegmentWriter::for_segment(15'000'000, segment);
    for (std::uint32_t d = 0; d < 4 + s; ++d) {
      schema::document::CompactDoc doc;
      std::string text = "apple pear ";
      // Even documents repeat "fig", so the postings hold a frequency of 2 as well as 1.
      text += d % 2 ? "plum" : "fig fig";
      doc.add_field_value(schema::Field(0), std::string_view(text));
      doc.add_field_value(schema::Field(1), schema::document::OwnedValue::u64(d * 7));
      writer.add_document(indexer::AddOperation{d, std::move(doc)});
    }
    // The count must be read before finalize, which consumes the writer.
    Sources::Segment source{segment.meta.id(), writer.max_doc(), {}, {}};
    std::move(writer).finalize();
    // Only the second segment has a delete file: a set of 5 bits with bit 1 cleared.
    if (s == 1) {
      source.deleted = {1};
      common::BitSet alive = common::BitSet::with_max_value_and_full(source.max_doc);
      alive.remove(1);
      alive.serialize(source.files[SegmentComponent::Delete]);
    }
    for (SegmentComponent component : TARGETS) {
      // The delete body was already serialized above, and the first segment has none.
      if (component == SegmentComponent::Delete) continue;
      const common::SharedBytes bytes = segment.open_read(component).read_bytes();
      source.files[component].assign(bytes.as_slice().begin(), bytes.as_slice().end());
    }
    sources.segments.push_back(std::move(source));
  }
  return sources;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first call and shared by later ones; the sources need the schema, so it comes
  // first.
  static const schema::Schema schema = fuzz_schema();
  static const Sources sources = build_sources(schema);
  // Three header bytes are required, which also keeps size - 3 below from wrapping. Exactly three
  // means an empty payload and an undamaged merge.
  if (size < 3) return 0;
  const SegmentComponent target = TARGETS[data[0] % std::size(TARGETS)];
  // Little-endian, so bytes 0x10 and 0x01 give 272; the range is 0 to 65535.
  const std::size_t offset = data[1] | (std::size_t{data[2]} << 8);

  const index::Index index = index::IndexBuilder().schema(schema).create_in_ram();
  std::vector<index::Segment> segments;
  for (std::size_t s = 0; s < sources.segments.size(); ++s) {
    const Sources::Segment& source = sources.segments[s];
    index::SegmentMeta meta = index.new_segment_meta(source.id, source.max_doc);
    // Has to happen before the paths are built and the segment is opened, since both use this
    // record.
    if (!source.deleted.empty()) meta = meta.with_delete_meta(static_cast<std::uint32_t>(source.deleted.size()), 1);
    for (const auto& [component, original] : source.files) {
      // Damage goes into a copy, because the sources are shared by all runs.
      std::vector<std::uint8_t> body = original;
      if (s == 1 && component == target) {
        // An offset past the end becomes an append. With a 100-byte body and 5 payload bytes,
        // offset 98 grows it to 103 and offset 500 to 105.
        const std::size_t start = std::min(offset, body.size());
        if (body.size() < start + size - 3) body.resize(start + size - 3);
        std::copy(data + 3, data + size, body.begin() + static_cast<std::ptrdiff_t>(start));
      }
      directory::WritePtr file = index.directory().open_write(meta.relative_path(component));
      common::write_all_to(*file, common::Bytes(body));
      file->terminate();
    }
    segments.push_back(index.segment(meta));
  }
  try {
    // Built inside the try because opening damaged segments may already throw. Other exception
    // types are not caught, so they end the run as a crash.
    indexer::IndexMerger merger(schema, segments);
    std::move(merger).write(indexer::SegmentSerializer::for_segment(new_segment(index)));
  } catch (const error::ScrivelError&) {
  }
  return 0;
}
