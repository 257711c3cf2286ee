/*
 * Checks the one-byte length code, the writer that gathers one id byte per document and field, the
 * serializer that puts each buffer into its own part, and the readers that turn the bytes back
 * into lengths. In-memory fakes take the place of the composite files, so the stages run without a
 * directory. The writer tests build on mixed_schema(), and the bytes they expect follow from the
 * order of calls: records first, then any padding, then serialization.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "scrivel/common/panic.h"
#include "scrivel/fieldnorm/code.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/fieldnorm/serializer.h"
#include "scrivel/fieldnorm/writer.h"
#include "scrivel/schema/schema.h"

namespace scrivel::fieldnorm {
namespace {

using schema::Field;

TEST(FieldNormCodeTest, TableValues) {
  // Id 100 lies 60 past 40, which is group 7 with remainder 4, so its value is 24 + (12 << 8) =
  // 3,096.
  const std::vector<std::pair<int, std::uint32_t>> cases = {
      {0, 0},   {39, 39},   {40, 40},       {41, 42},         {47, 54},          {48, 56},
      {49, 60}, {64, 152},  {100, 3'096},   {128, 32'792},    {200, 16'777'240}, {254, 1'879'048'216},
      {255, 2'013'265'944},
  };
  for (const auto& [id, value] : cases) EXPECT_EQ(id_to_fieldnorm(static_cast<std::uint8_t>(id)), value) << id;
  // The binary search in fieldnorm_to_id needs a sorted table; strict growth also gives each id a
  // value of its own.
  for (int id = 1; id < 256; ++id) EXPECT_LT(FIELD_NORMS_TABLE[id - 1], FIELD_NORMS_TABLE[id]) << id;
}

TEST(FieldNormCodeTest, CountsMapToTheLargestIdNotAbove) {
  // 1,000 falls between value(87) = 984 and value(88) = 1,048, so it maps to 87. Counts past the
  // last value stay at 255, because the search then ends at index 256 and one is subtracted.
  const std::vector<std::pair<std::uint32_t, int>> cases = {
      {0, 0},        {39, 39},      {40, 40},           {41, 40},          {42, 41},
      {43, 41},      {47, 43},      {48, 44},           {100, 57},         {1'000, 87},
      {10'000, 113}, {2'013'265'943, 254}, {2'013'265'944, 255}, {4'294'967'295u, 255},
  };
  for (const auto& [count, id] : cases) EXPECT_EQ(fieldnorm_to_id(count), id) << count;
  // Exact up to 40; beyond, the nearest table value not above the count.
  for (std::uint32_t count = 0; count < 100'000; ++count) {
    const std::uint8_t id = fieldnorm_to_id(count);
    ASSERT_LE(id_to_fieldnorm(id), count);
    if (count <= 40) {
      ASSERT_EQ(id_to_fieldnorm(id), count);
    }
    // Id 255 has no successor: id + 1 would wrap to 0 in the cast and the comparison would fail.
    if (id < 255) {
      ASSERT_GT(id_to_fieldnorm(static_cast<std::uint8_t>(id + 1)), count);
    }
  }
}

// A schema whose fields 1 and 4 record norms.
schema::Schema mixed_schema() {
  using namespace schema;
  // Field ids follow the order of the add calls, starting at 0, so moving a line here changes the
  // ids the tests below rely on.
  SchemaBuilder builder;
  builder.add_text_field("stored_only", TextOptions().set_stored());
  builder.add_text_field("body", TextOptions().set_indexing_options(TextFieldIndexing()));
  builder.add_text_field("id", TextOptions().set_indexing_options(TextFieldIndexing().set_fieldnorms(false)));
  builder.add_field(FieldEntry("tags", FieldType::facet(FacetOptions())));
  builder.add_field(FieldEntry("count", FieldType::u64(NumericOptions().set_indexed().set_fieldnorms())));
  // Asks for norms without being indexed, which must not be enough to get a buffer.
  builder.add_field(FieldEntry("unindexed", FieldType::u64(NumericOptions().set_fieldnorms())));
  builder.add_field(FieldEntry(
      "attrs", FieldType::json_object(JsonObjectOptions().set_indexing_options(TextFieldIndexing()))));
  return builder.build();
}

// Collects what the writer hands over, as a composite-file writer would.
struct RecordingSerializer {
  std::vector<std::pair<Field, std::vector<std::uint8_t>>> parts;
  bool closed = false;

  // ASSERT macros return from the enclosing function, so this helper has to return void. A part
  // that arrives after close() fails the test and is not stored.
  void serialize_field(Field field, std::span<const std::uint8_t> bytes) {
    ASSERT_FALSE(closed);
    // Copied because the span only views the writer's buffer, which a later fill_up_to_max_doc may
    // resize.
    parts.emplace_back(field, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  void close() { closed = true; }
};

TEST(FieldNormsWriterTest, OnlyIndexedFieldsWithNormsRecord) {
  const auto schema = mixed_schema();
  EXPECT_EQ(FieldNormsWriter::fields_with_fieldnorm(schema), (std::vector<Field>{Field(1), Field(4)}));
  auto writer = FieldNormsWriter::for_schema(schema);
  // Two recording fields reserve 1,000 bytes each, and reserved capacity counts before anything is
  // recorded.
  EXPECT_EQ(writer.mem_usage(), 2'000u);
  // Ids 7 and 8 lie beyond the schema's seven fields. They are ignored just like the fields
  // without a buffer, so only fields 1 and 4 gain a byte.
  for (std::uint32_t field = 0; field < 9; ++field) writer.record(0, Field(field), 7);
  RecordingSerializer serializer;
  writer.serialize(serializer);
  EXPECT_TRUE(serializer.closed);
  ASSERT_EQ(serializer.parts.size(), 2u);
  EXPECT_EQ(serializer.parts[0].first, Field(1));
  EXPECT_EQ(serializer.parts[1].first, Field(4));
  EXPECT_EQ(serializer.parts[0].second, std::vector<std::uint8_t>{7});

  // Without a field that records norms the file is still finished, empty.
  schema::SchemaBuilder builder;
  builder.add_text_field("id", schema::TextOptions().set_indexing_options(
                                   schema::TextFieldIndexing().set_fieldnorms(false)));
  auto none = FieldNormsWriter::for_schema(builder.build());
  // The only field has no buffer, so neither this call nor the padding does anything.
  none.record(0, Field(0), 3);
  none.fill_up_to_max_doc(4);
  EXPECT_EQ(none.mem_usage(), 0u);
  RecordingSerializer empty;
  none.serialize(empty);
  EXPECT_TRUE(empty.closed);
  EXPECT_TRUE(empty.parts.empty());
}

TEST(FieldNormsWriterTest, SkippedDocumentsGetIdZeroAndFillPads) {
  auto writer = FieldNormsWriter::for_schema(mixed_schema());
  writer.record(0, Field(1), 3);
  // Jumping from document 0 to 3 leaves documents 1 and 2 with id 0; the length 1,000 is stored as
  // id 87.
  writer.record(3, Field(1), 1'000);
  writer.record(1, Field(4), 1);
  writer.fill_up_to_max_doc(6);
  RecordingSerializer serializer;
  writer.serialize(serializer);
  ASSERT_EQ(serializer.parts.size(), 2u);
  EXPECT_EQ(serializer.parts[0].second, (std::vector<std::uint8_t>{3, 0, 0, 87, 0, 0}));
  EXPECT_EQ(serializer.parts[1].second, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0}));

  // A smaller max_doc cuts the buffers instead of padding them. Serializing again also shows that
  // the first pass did not use them up.
  writer.fill_up_to_max_doc(2);
  RecordingSerializer cut;
  writer.serialize(cut);
  EXPECT_EQ(cut.parts[0].second, (std::vector<std::uint8_t>{3, 0}));
}

TEST(FieldNormsWriterTest, RecordingADocumentAgainOrAnEarlierOneStops) {
  auto writer = FieldNormsWriter::for_schema(mixed_schema());
  // Leaves the bytes {0, 0, 5}, so documents 0 and 1 count as taken although they were only
  // padded.
  writer.record(2, Field(1), 5);
  for (const std::uint32_t doc : {2u, 1u, 0u}) {
    try {
      writer.record(doc, Field(1), 5);
      // Reached only when record() returns without a panic.
      ADD_FAILURE() << doc;
    } catch (const common::Panic& panic) {
      EXPECT_STREQ(panic.what(), "Cannot register a given fieldnorm twice");
    }
  }
  // Other fields are independent.
  writer.record(0, Field(4), 5);
}

// The directory layer's composite files, as far as field norms use them: the
// writer keeps each part's bytes, the reader hands them back by field.
struct FakeCompositeWrite {
  struct Part {
    std::vector<std::uint8_t> bytes;
    int flushes = 0;
    void write_all(std::span<const std::uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
    void flush() { ++flushes; }
  };
  // Pointers to the test's own variables, because the serializer takes this object by value and
  // the results must stay readable from outside.
  std::map<std::uint32_t, Part>* parts;
  bool* closed;

  Part& for_field(Field field) {
    // A map keeps references to its elements valid while others are added, so the returned Part
    // stays usable. Asking twice for one field aborts the whole test run.
    const auto [part, fresh] = parts->try_emplace(field.field_id());
    if (!fresh) std::abort();
    return part->second;
  }
  void close() { *closed = true; }
};

TEST(FieldNormsSerializerTest, WritesOnePartPerRecordingField) {
  auto writer = FieldNormsWriter::for_schema(mixed_schema());
  writer.record(1, Field(1), 12);
  // 45 lies between value(42) = 44 and value(43) = 46, so the byte written is 42.
  writer.record(0, Field(4), 45);
  writer.fill_up_to_max_doc(3);
  std::map<std::uint32_t, FakeCompositeWrite::Part> parts;
  bool closed = false;
  FieldNormsSerializer<FakeCompositeWrite> serializer(FakeCompositeWrite{&parts, &closed});
  writer.serialize(serializer);
  EXPECT_TRUE(closed);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].bytes, (std::vector<std::uint8_t>{0, 12, 0}));
  EXPECT_EQ(parts[4].bytes, (std::vector<std::uint8_t>{42, 0, 0}));
  EXPECT_EQ(parts[1].flushes, 1);
}

// The directory layer's composite file, as far as the readers use it.
struct FakeCompositeFile {
  std::map<std::uint32_t, common::FileSlice> parts;

  static FakeCompositeFile open(const common::FileSlice& file) {
    // The whole file is field 1's part; the other fields have none.
    FakeCompositeFile composite;
    composite.parts.emplace(1, file);
    return composite;
  }
  std::optional<common::FileSlice> open_read(Field field) const {
    const auto found = parts.find(field.field_id());
    if (found == parts.end()) return std::nullopt;
    return found->second;
  }
};

TEST(FieldNormReaderTest, ReadsOneIdPerDocument) {
  // These bytes are ids, not lengths: document 2 holds id 87, which reads back as 984.
  const auto readers = FieldNormReaders<FakeCompositeFile>::open(common::FileSlice::from_vec({3, 0, 87, 255}));
  EXPECT_FALSE(readers.get_field(Field(0)));
  EXPECT_FALSE(readers.get_field(Field(4)));
  const auto reader = readers.get_field(Field(1));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->num_docs(), 4u);
  EXPECT_EQ(reader->fieldnorm_id(0), 3);
  EXPECT_EQ(reader->fieldnorm_id(2), 87);
  EXPECT_EQ(reader->fieldnorm(2), 984u);
  EXPECT_EQ(reader->fieldnorm(3), 2'013'265'944u);
  // Document 4 equals num_docs(), the first index past the end.
  EXPECT_THROW(reader->fieldnorm_id(4), common::Panic);
}

TEST(FieldNormReaderTest, ConstantReaderGivesEveryDocumentOneId) {
  const auto one = FieldNormReader::constant(10, 1);
  EXPECT_EQ(one.num_docs(), 10u);
  EXPECT_EQ(one.fieldnorm_id(0), 1);
  EXPECT_EQ(one.fieldnorm_id(9), 1);
  // 100 is not a table value: it is rounded down to id 57, worth 24 + (9 << 3) = 96, and the
  // reader reports 96 rather than the length it was given.
  const auto hundred = FieldNormReader::constant(3, 100);
  EXPECT_EQ(hundred.fieldnorm_id(1), 57);
  EXPECT_EQ(hundred.fieldnorm(1), 96u);
}

}  // namespace
}  // namespace scrivel::fieldnorm
