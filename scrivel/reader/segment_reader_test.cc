/*
 * Builds small segments in a RAM index, opens them with SegmentReader and compares what it reports
 * with what was written. SegmentFilesWriter lets a test add only the parts it needs, leave a
 * component out or supply the raw bytes of a deletes file; finish then gives the meta from which
 * index.segment makes the segment to open. Failing cases catch the error with exception_of and
 * check its kind or its whole text, so rewording a message in the reader breaks them.
 */
#include "scrivel/reader/segment_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/error/error.h"
#include "scrivel/index/index.h"
#include "scrivel/reader/segment_testing.h"
#include "scrivel/schema/schema.h"
#include "scrivel/schema/term.h"
#include "src/base/base_testing.h"

namespace scrivel::reader::segment_reader_test {
namespace {

using error::ErrorKind;
using error::ScrivelError;
using index::SegmentComponent;
using ruvonex::base::testing::exception_of;
using schema::Field;
using schema::IndexRecordOption;
using testing::SegmentFilesWriter;

// The numbers follow the order in which test_schema adds the fields, so title, added first, is 0;
// reordering either side points the tests at the wrong field.
const Field TITLE(0);  // positions
const Field BODY(1);   // frequencies only
const Field ID(2);     // not indexed
const Field TAG(3);    // indexed u64

schema::Schema test_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", schema::TextOptions().set_stored().set_indexing_options(
                                      schema::TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  builder.add_text_field("body", schema::TextOptions().set_indexing_options(
                                     schema::TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  builder.add_field(schema::FieldEntry("id", schema::FieldType::u64(schema::NumericOptions().set_stored())));
  builder.add_field(schema::FieldEntry("tag", schema::FieldType::u64(schema::NumericOptions().set_indexed())));
  return builder.build();
}

index::Index ram_index() { return index::IndexBuilder().schema(test_schema()).create_in_ram(); }

// A document count, then a byte range in the postings and one in the positions, both half-open and
// counted within the field's own bytes: info(1, 3, 5, 2, 3) takes postings bytes 3 and 4 and
// positions byte 2.
termdict::TermInfo info(std::uint32_t doc_freq, std::uint64_t p0, std::uint64_t p1, std::uint64_t q0 = 0,
                        std::uint64_t q1 = 0) {
  return termdict::TermInfo{doc_freq, {p0, p1}, {q0, q1}};
}

// With no deletes in the meta the reader keeps no alive set, and num_docs falls back to max_doc.
TEST(SegmentReader, WithoutDeletesEveryDocumentIsAlive) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 5);
  const index::SegmentMeta meta = writer.finish();
  const SegmentReader reader = SegmentReader::open(index.segment(meta));
  EXPECT_EQ(reader.max_doc(), 5u);
  EXPECT_EQ(reader.num_docs(), 5u);
  EXPECT_FALSE(reader.has_deletes());
  EXPECT_EQ(reader.alive_bitset(), nullptr);
  EXPECT_EQ(reader.doc_ids_alive(), (std::vector<DocId>{0, 1, 2, 3, 4}));
  EXPECT_EQ(reader.delete_opstamp(), std::nullopt);
  EXPECT_EQ(reader.segment_id(), meta.id());
}

// has_deletes is false for a count of 0, so open_deletes returns early, while the opstamp is still
// copied from the meta.
TEST(SegmentReader, DeleteMetaWithoutDeletedDocumentsOpensNoFile) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 3);
  // No deletes file exists: opening it would fail.
  const index::SegmentMeta meta = writer.finish().with_delete_meta(0, 7);
  const SegmentReader reader = SegmentReader::open(index.segment(meta));
  EXPECT_EQ(reader.num_docs(), 3u);
  EXPECT_EQ(reader.delete_opstamp(), std::optional<index::Opstamp>(7));
  EXPECT_EQ(reader.alive_bitset(), nullptr);
}

// Seventy documents need two 64-bit words, so documents 64 and 69 test the second word. Document
// 64 is hidden by both sets and must be counted once: 3 + 2 - 1 = 4 hidden, 66 alive.
TEST(SegmentReader, DeletesAndCustomAliveSetsCombine) {
  index::Index index = ram_index();
  const index::SegmentMeta plain = SegmentFilesWriter(index, 70).finish();
  const index::SegmentMeta with_deletes = SegmentFilesWriter(index, 70).finish({1, 64, 69}, 9);

  // AliveBitSet is opened from bytes, so the set is edited as a BitSet and serialized first.
  common::BitSet custom_bits = common::BitSet::with_max_value_and_full(70);
  custom_bits.remove(2);
  custom_bits.remove(64);
  std::vector<std::uint8_t> custom_bytes;
  custom_bits.serialize(custom_bytes);
  const fastfield::AliveBitSet custom = fastfield::AliveBitSet::open(common::SharedBytes::from_vec(custom_bytes));

  struct Case {
    const index::SegmentMeta* meta;
    const fastfield::AliveBitSet* custom;
    std::vector<DocId> deleted;
  };
  // In order: the stored set alone, the custom set over a segment without deletes, and the two
  // intersected, one for each way intersect_alive_bitset can yield a set.
  const Case cases[] = {
      {&with_deletes, nullptr, {1, 64, 69}},
      {&plain, &custom, {2, 64}},
      {&with_deletes, &custom, {1, 2, 64, 69}},
  };
  for (const Case& c : cases) {
    const SegmentReader reader = SegmentReader::open_with_custom_alive_set(index.segment(*c.meta), c.custom);
    ASSERT_NE(reader.alive_bitset(), nullptr);
    EXPECT_EQ(reader.num_docs(), 70 - c.deleted.size());
    EXPECT_EQ(reader.num_deleted_docs(), c.deleted.size());
    std::vector<DocId> expected_alive;
    for (DocId d = 0; d < 70; ++d) {
      const bool deleted = std::find(c.deleted.begin(), c.deleted.end(), d) != c.deleted.end();
      EXPECT_EQ(reader.is_deleted(d), deleted) << d;
      if (!deleted) expected_alive.push_back(d);
    }
    EXPECT_EQ(reader.doc_ids_alive(), expected_alive);
  }
}

// Two checks are exercised. A file that parses but covers another number of documents is refused
// by open_deletes with DataCorruption; a file too short for its header or its words already fails
// in AliveBitSet::open, whose IoError is converted.
TEST(SegmentReader, RefusesDeletesFilesThatDoNotCoverTheSegment) {
  // Lays out a deletes file: a 4-byte little-endian max_value, then 8-byte words with all bits set
  // at first.
  auto body = [](std::uint32_t max_value, std::size_t words) {
    std::vector<std::uint8_t> bytes(4 + 8 * words, 0xFF);
    ruvonex::base::store_le<std::uint32_t>(bytes.data(), max_value);
    // Every document alive, nothing marked past max_value (which a deletes
    // file must never do).
    const std::uint64_t in_last = words == 0 ? 64 : std::uint64_t{max_value} - 64 * (words - 1);
    // in_last is how many documents fall to the last word: body(10, 1) gives 10 and a word of
    // 1023, body(200, 4) gives 200 - 192 = 8 and a word of 255. From 64 up the word stays all
    // ones, which also avoids a shift by 64 or more.
    if (in_last < 64) {
      ruvonex::base::store_le<std::uint64_t>(bytes.data() + 4 + 8 * (words - 1), (std::uint64_t{1} << in_last) - 1);
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
  };
  // The segment has 100 documents, so body(100, 1) names the right count but holds one of the two
  // words it needs.
  const Case cases[] = {
      {"fewer documents than the segment", body(10, 1), ErrorKind::DataCorruption},
      {"more documents than the segment", body(200, 4), ErrorKind::DataCorruption},
      {"words missing", body(100, 1), ErrorKind::IoError},
      {"cut inside max_value", {1, 0}, ErrorKind::IoError},
      {"empty", {}, ErrorKind::IoError},
  };
  for (const Case& c : cases) {
    index::Index index = ram_index();
    const index::SegmentMeta meta = SegmentFilesWriter(index, 100).finish({}, 3, c.bytes);
    const std::optional<ScrivelError> e = exception_of<ScrivelError>([&] { SegmentReader::open(index.segment(meta)); });
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind(), c.kind) << c.name << ": " << e->what();
  }
  index::Index index = ram_index();
  const index::SegmentMeta meta = SegmentFilesWriter(index, 100).finish({}, 3, body(10, 1));
  EXPECT_STREQ(exception_of<ScrivelError>([&] { SegmentReader::open(index.segment(meta)); })->what(),
               ("Data corrupted: 'Data corruption (in file `\"" + meta.relative_path(SegmentComponent::Delete) +
                "\"`): deletes file covers 10 documents, the segment holds 100.'")
                   .c_str());
}

// The stored set covers all 100 documents and passes open_deletes, so the failure comes from
// intersect_alive_bitset comparing 100 with 64.
TEST(SegmentReader, CustomAliveSetOfAnotherSizeFailsTheOpen) {
  index::Index index = ram_index();
  const index::SegmentMeta meta = SegmentFilesWriter(index, 100).finish({5}, 3);
  std::vector<std::uint8_t> bytes;
  common::BitSet::with_max_value_and_full(64).serialize(bytes);
  const fastfield::AliveBitSet custom = fastfield::AliveBitSet::open(common::SharedBytes::from_vec(bytes));
  const auto e = exception_of<ScrivelError>([&] { SegmentReader::open_with_custom_alive_set(index.segment(meta), &custom); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::DataCorruption);
}

TEST(SegmentReader, MissingComponentsFailTheOpenExceptPositions) {
  const SegmentComponent required[] = {SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Postings,
                                       SegmentComponent::FastFields, SegmentComponent::FieldNorms};
  // The files are left out in turn, and the message must name the path, which shows that the open
  // failed on that file and not on another.
  for (SegmentComponent component : required) {
    index::Index index = ram_index();
    SegmentFilesWriter writer(index, 2);
    writer.omit(component);
    const index::SegmentMeta meta = writer.finish();
    const auto e = exception_of<ScrivelError>([&] { SegmentReader::open(index.segment(meta)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ErrorKind::OpenReadError);
    EXPECT_NE(std::string(e->what()).find(meta.relative_path(component)), std::string::npos) << e->what();
  }

  // Without the positions file the open succeeds, and the error waits until inverted_index looks
  // for the field's positions part. The added term gives title a dictionary and postings, so the
  // call gets that far.
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 2);
  writer.add_field(TITLE, 4, {{"a", info(1, 0, 0)}});
  writer.omit(SegmentComponent::Positions);
  const SegmentReader reader = SegmentReader::open(index.segment(writer.finish()));
  EXPECT_STREQ(exception_of<ScrivelError>([&] { reader.inverted_index(TITLE); })->what(),
               "Data corrupted: 'Data corruption: Failed to open field \"title\"'s positions in the composite file. "
               "Has the schema been modified?.'");
}

TEST(SegmentReader, InvertedIndexReadersPerField) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 4);
  // The postings range of pear, 3 to 5, starts at value 4 and its positions range, 2 to 3, at
  // value 7, which also shows that postings ranges count from after the 8-byte token count.
  writer.add_field(TITLE, 1234, {{"apple", info(2, 0, 3, 0, 2)}, {"pear", info(1, 3, 5, 2, 3)}}, {1, 2, 3, 4, 5},
                   {9, 8, 7});
  writer.add_field(BODY, 7, {{"x", info(4, 0, 1)}}, {42});
  const SegmentReader reader = SegmentReader::open(index.segment(writer.finish()));

  const auto title = reader.inverted_index(TITLE);
  EXPECT_EQ(title, reader.inverted_index(TITLE));  // cached and shared
  EXPECT_EQ(title->total_num_tokens(), 1234u);
  EXPECT_EQ(title->record_option(), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(title->terms().num_terms(), 2u);
  EXPECT_EQ(title->doc_freq(schema::Term::from_field_text(TITLE, "apple")), 2u);
  EXPECT_EQ(title->doc_freq(schema::Term::from_field_text(TITLE, "missing")), 0u);
  const termdict::TermInfo pear = *title->get_term_info(schema::Term::from_field_text(TITLE, "pear"));
  EXPECT_EQ(title->postings_bytes(pear).as_slice()[0], 4);
  EXPECT_EQ(title->positions_bytes(pear).as_slice()[0], 7);

  EXPECT_EQ(reader.inverted_index(BODY)->record_option(), IndexRecordOption::WithFreqs);
  EXPECT_EQ(reader.inverted_index(BODY)->total_num_tokens(), 7u);

  // Not indexed, or indexed without postings here: a fresh empty reader each time.
  for (Field field : {ID, TAG}) {
    // ID has no record option and TAG no postings part, two routes to an empty reader. The first
    // reader is still held when the second is made, so unequal pointers mean two objects.
    const auto a = reader.inverted_index(field);
    EXPECT_NE(a, reader.inverted_index(field));
    EXPECT_EQ(a->terms().num_terms(), 0u);
    EXPECT_EQ(a->total_num_tokens(), 0u);
    EXPECT_EQ(a->record_option(), IndexRecordOption::Basic);
  }
}

// Ranges are not checked when the term is looked up, only when its bytes are read: the first term
// asks for 100 of 3 postings bytes, the second for positions up to 9 of 1. The error is a plain
// IoError, since these calls do not pass through the segment reader's conversion.
TEST(SegmentReader, CorruptTermRangesAreReportedNotRead) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 4);
  writer.add_field(TITLE, 1, {{"a", info(1, 0, 100, 0, 1)}, {"b", info(1, 100, 100, 1, 9)}}, {1, 2, 3}, {1});
  const SegmentReader reader = SegmentReader::open(index.segment(writer.finish()));
  const auto title = reader.inverted_index(TITLE);
  const termdict::TermInfo a = *title->get_term_info(schema::Term::from_field_text(TITLE, "a"));
  const termdict::TermInfo b = *title->get_term_info(schema::Term::from_field_text(TITLE, "b"));
  using ruvonex::base::testing::error_of;
  EXPECT_EQ(error_of<common::IoError>([&] { title->postings_bytes(a); }),
            "end of requested range exceeds the fileslice length (100 > 3)");
  EXPECT_EQ(error_of<common::IoError>([&] { title->positions_bytes(b); }),
            "end of requested range exceeds the fileslice length (9 > 1)");
  EXPECT_EQ(title->positions_bytes(a).len(), 1u);
}

TEST(SegmentReader, IndexedFieldWithoutTermDictionaryIsCorrupt) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 1);
  writer.add_field(TITLE, 1, {});
  auto [terms, postings, positions] = writer.take_inverted_index_writers();
  // Eight zero bytes are a whole header with a token count of 0, so BODY has postings but neither
  // dictionary nor positions. The dictionary is looked for first and is what the message names.
  common::write_all_to(postings.for_field(BODY), common::Bytes(std::vector<std::uint8_t>(8, 0)));
  terms.close();
  postings.close();
  positions.close();
  const SegmentReader reader = SegmentReader::open(index.segment(writer.finish()));
  const auto e = exception_of<ScrivelError>([&] { reader.inverted_index(BODY); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(),
               "Data corrupted: 'Data corruption: Failed to open field \"body\"'s term dictionary in the composite "
               "file. Has the schema been modified?.'");
}

TEST(SegmentReader, ShortPostingsHeaderIsAnIoError) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 1);
  auto [terms, postings, positions] = writer.take_inverted_index_writers();
  {
    // An empty but valid dictionary lets the call get past the term dictionary to the postings
    // header, which is one byte short.
    termdict::TermDictionaryBuilder builder(&terms.for_field(TITLE));
    builder.finish();
  }
  common::write_all_to(postings.for_field(TITLE), common::Bytes(std::vector<std::uint8_t>(7, 0)));
  // Asking for the field's writer is enough to give it an empty positions part; without one the
  // call would end earlier in DataCorruption.
  positions.for_field(TITLE);
  terms.close();
  postings.close();
  positions.close();
  const SegmentReader reader = SegmentReader::open(index.segment(writer.finish()));
  const auto e = exception_of<ScrivelError>([&] { reader.inverted_index(TITLE); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::IoError);
  EXPECT_STREQ(e->what(), "An IO error occurred: 'failed to fill whole buffer'");
}

TEST(SegmentReader, FieldNormsAndStoredDocuments) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 3);
  // Three norms for three documents pass the count check in get_fieldnorms_reader; BODY is given
  // none and so ends in a SchemaError.
  writer.add_fieldnorms(TITLE, {1, 2, 3});
  for (const char* title : {"zero", "one", "two"}) {
    schema::document::CompactDoc doc;
    doc.add_field_value(TITLE, title);
    writer.add_document(doc);
  }
  const SegmentReader reader = SegmentReader::open(index.segment(writer.finish()));
  EXPECT_EQ(reader.get_fieldnorms_reader(TITLE).fieldnorm_id(2), 3);
  EXPECT_STREQ(exception_of<ScrivelError>([&] { reader.get_fieldnorms_reader(BODY); })->what(),
               "Schema error: 'Field norm not found for field \"body\". Was the field set to record norm during "
               "indexing?'");
  const store::StoreReader store = reader.get_store_reader(10);
  // Documents are numbered in the order they were added, so 1 is the second.
  EXPECT_EQ(store.get(1).get_first(TITLE)->as_str(), std::optional<std::string_view>("one"));
}

TEST(SegmentReader, FilesStayReadableAfterDeletion) {
  index::Index index = ram_index();
  SegmentFilesWriter writer(index, 2);
  writer.add_field(TITLE, 5, {{"a", info(1, 0, 2)}}, {6, 7});
  const index::SegmentMeta meta = writer.finish();
  const SegmentReader reader = SegmentReader::open(index.segment(meta));
  for (const std::string& file : meta.list_files()) {
    if (index.directory().exists(file)) index.directory().delete_file(file);
  }
  // The inverted index is first asked for after the files are gone, so its bytes must come through
  // the slices taken at open and not from a cached reader.
  const auto title = reader.inverted_index(TITLE);
  EXPECT_EQ(title->total_num_tokens(), 5u);
  EXPECT_EQ(title->postings_bytes(*title->get_term_info(schema::Term::from_field_text(TITLE, "a"))).as_slice()[1], 7);
}

}  // namespace
}  // namespace scrivel::reader::segment_reader_test
