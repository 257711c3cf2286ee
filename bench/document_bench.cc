// Stored documents: encoding a document into the document store's form and
// decoding it back, for the text index's two-field documents and for a
// document with a nested object of mixed values.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "scrivel/schema/document/binary_deserializer.h"

namespace {

using namespace scrivel::schema;
using namespace scrivel::schema::document;

// Fields are addressed by number in the order they are added here: id is 0, text is 1 and meta is
// 2. The document builders below rely on those numbers, so a change of order here must be made
// there too.
Schema stored_schema() {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_stored());
  builder.add_text_field("text", TextOptions().set_stored());
  builder.add_field(FieldEntry("meta", FieldType::json_object(JsonObjectOptions().set_stored())));
  return builder.build();
}

CompactDoc text_document() {
  // The size is tested before each append of the 44-character phrase, so the text ends at 23
  // copies, 1012 characters.
  std::string text;
  while (text.size() < 1000) text += "the quick brown fox jumps over the lazy dog ";
  CompactDoc doc;
  doc.add_field_value(Field(0), "record-000042");
  doc.add_field_value(Field(1), text);
  return doc;
}

CompactDoc nested_document() {
  CompactDoc doc = text_document();
  OwnedValue::Array tags;
  for (int i = 0; i < 16; ++i) tags.push_back(OwnedValue::str("tag" + std::to_string(i)));
  // The object mixes an integer, a float, an array of 16 strings and a boolean, so one document
  // takes several value kinds through the codec. The tags are moved in and must not be used
  // afterwards.
  doc.add_field_value(Field(2), OwnedValue::object({
                                    {"count", OwnedValue::i64(12345)},
                                    {"score", OwnedValue::f64(0.875)},
                                    {"tags", OwnedValue::array(std::move(tags))},
                                    {"valid", OwnedValue::boolean(true)},
                                }));
  return doc;
}

void encode(benchmark::State& state, const CompactDoc& doc) {
  const Schema schema = stored_schema();
  std::vector<std::uint8_t> block;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later passes reuse the memory, and the block holds
    // a single document when its size is read after the loop.
    block.clear();
    BinaryDocumentSerializer(block, schema).serialize_doc(doc);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void decode(benchmark::State& state, const CompactDoc& doc) {
  const Schema schema = stored_schema();
  std::vector<std::uint8_t> block;
  // Encoding happens once, before the timed loop, so only decoding is measured.
  BinaryDocumentSerializer(block, schema).serialize_doc(doc);
  for (auto _ : state) {
    // The decoded document is destroyed at the end of each pass, so freeing it is part of the
    // measured time.
    CompactDoc decoded = deserialize_compact_doc(block, DocStoreVersion::V2);
    benchmark::DoNotOptimize(decoded.node_data().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

// The document is a temporary that lives until the call returns, so the reference inside stays
// valid, and building it is not timed.
void BM_EncodeTextDocument(benchmark::State& state) { encode(state, text_document()); }
void BM_DecodeTextDocument(benchmark::State& state) { decode(state, text_document()); }
void BM_EncodeNestedDocument(benchmark::State& state) { encode(state, nested_document()); }
void BM_DecodeNestedDocument(benchmark::State& state) { decode(state, nested_document()); }

BENCHMARK(BM_EncodeTextDocument);
BENCHMARK(BM_DecodeTextDocument);
BENCHMARK(BM_EncodeNestedDocument);
BENCHMARK(BM_DecodeNestedDocument);

}  // namespace

BENCHMARK_MAIN();
