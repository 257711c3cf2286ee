/*
 * Builds one postings writer per schema field and, once a segment's occurrences are recorded,
 * turns the shared term table into the ordered list that serialize_postings walks. The recorder
 * type picked here is fixed for the writer's life: the same type must write a term's record and
 * later read it back from the table. Keys start with a field id, and in JSON fields a path id
 * follows it, so sorting groups terms by field and then by path.
 */
#include "scrivel/postings/postings_writer.h"

#include "src/base/endian.h"

namespace scrivel::postings {
namespace {

template <template <class> class Writer>
std::unique_ptr<PostingsWriter> for_option(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::Basic:
      return std::make_unique<Writer<DocIdRecorder>>();
    case IndexRecordOption::WithFreqs:
      return std::make_unique<Writer<TermFrequencyRecorder>>();
    case IndexRecordOption::WithFreqsAndPositions:
      return std::make_unique<Writer<TfAndPositionRecorder>>();
  }
  return std::make_unique<Writer<DocIdRecorder>>();
}

// Big-endian, so the bytes 00 00 01 02 give 258. The caller has to check that four bytes are
// there.
std::uint32_t load_be_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

void JsonTermSerializer::append_json_path(std::string_view path) {
  // A zero byte inside the path would look like its end, so "k\0x" is stored as "k0x" and then the
  // closing 0.
  for (const char c : path) buffer_.push_back(c == '\0' ? static_cast<std::uint8_t>('0') : static_cast<std::uint8_t>(c));
  buffer_.push_back(0);
}

std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  // Only text and JSON fields record more than document ids; a field
  // without indexing options counts as "basic".
  const IndexRecordOption option = type.index_record_option();
  switch (type.kind()) {
    case schema::FieldType::Kind::Str:
      return for_option<SpecializedPostingsWriter>(option);
    case schema::FieldType::Kind::JsonObject:
      return for_option<JsonPostingsWriter>(option);
    default:
      return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
  }
}

PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const schema::Schema& schema) {
  PerFieldPostingsWriter writers;
  for (const auto& [field, entry] : schema.fields()) {
    // Writers are looked up by field id as a plain index, so they must be pushed in field id order
    // with no gaps.
    writers.per_field_postings_writers_.push_back(posting_writer_from_field_entry(*entry));
  }
  return writers;
}

std::vector<TermTuple> sorted_term_tuples(const IndexingContext& ctx, const schema::Schema& schema,
                                          std::span<const std::uint32_t> to_ordered) {
  std::vector<TermTuple> terms;
  terms.reserve(ctx.term_index.len());
  ctx.term_index.for_each([&](common::Bytes key, stacker::Addr addr) {
    if (key.size() < 4) common::panic("indexing term without its field");
    const schema::Field field(load_be_u32(key.data()));
    if (schema.get_field_entry(field).field_type().is_json()) {
      if (key.size() < 8) common::panic("JSON indexing term without its path");
      // The term keeps its type code as first byte, which serialize switches on. It is a view of
      // the table's key, so the list must not outlive the table.
      terms.push_back({field, to_ordered[load_be_u32(key.data() + 4)], key.subspan(8), addr});
    } else {
      terms.push_back({field, 0, key.subspan(4), addr});
    }
  });
  std::sort(terms.begin(), terms.end(), [](const TermTuple& a, const TermTuple& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return std::lexicographical_compare(a.term.begin(), a.term.end(), b.term.begin(), b.term.end());
  });
  return terms;
}

}  // namespace scrivel::postings
