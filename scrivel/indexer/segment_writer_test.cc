/*
 * Writes segments of hand-made and random documents into an in-memory index, then opens the
 * finished files with the ordinary component readers and compares them with what went in. A test
 * builds a schema, wraps it in a TestIndex, takes a NewSegment from it and passes that to
 * write_segment, which adds the documents and finalizes. Only then can SegmentFiles open the
 * segment, because it reads all six components at once. Some checks pin exact bytes of keys and
 * posting records, so a change of the on-disk format shows up here. Others cover memory use,
 * refused documents and failed creation, and the last test compares whole segments with a model.
 */
#include "scrivel/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scrivel/common/json_reader.h"
#include "scrivel/directory/composite_file.h"
#include "scrivel/directory/managed_directory.h"
#include "scrivel/directory/ram_directory.h"
#include "scrivel/fastfield/fast_field_readers.h"
#include "scrivel/fieldnorm/reader.h"
#include "scrivel/index/segment_id.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/json_object_options.h"
#include "scrivel/schema/numeric_options.h"
#include "scrivel/schema/text_options.h"
#include "scrivel/store/store_reader.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/base_testing.h"

namespace scrivel::indexer::segment_writer_test {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using index::SegmentComponent;
using schema::Field;
using schema::IndexRecordOption;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using ruvonex::base::testing::error_of;

// By the rule checked in TermTableSizeFollowsTheBudget this budget yields 524,288 buckets, the
// largest table size in that test.
constexpr std::size_t BUDGET = 15'000'000;

// The defaults give a field with norms and the "default" tokenizer. The tokenizer is passed by
// name and is looked up only when a writer is created, so an unknown name still builds a valid
// schema.
schema::TextOptions text_options(IndexRecordOption option, bool fieldnorms = true, const char* tokenizer = "default") {
  return schema::TextOptions().set_indexing_options(
      schema::TextFieldIndexing().set_index_option(option).set_fieldnorms(fieldnorms).set_tokenizer(tokenizer));
}

// An index in memory, and the segments written to it.
struct TestIndex {
  // In the initializer settings(settings) the inner name is the parameter and the outer one the
  // member. The RAM directory is wrapped in a ManagedDirectory, which
  // CreationFailuresNameTheirCause relies on when it asks what was left behind.
  explicit TestIndex(schema::Schema s, index::IndexSettings settings = {})
      : directory(directory::ManagedDirectory::wrap(
                      std::make_unique<directory::RamDirectory>(directory::RamDirectory::create()))
                      .box_clone()),
        schema(std::move(s)),
        settings(settings),
        inventory(index::SegmentMetaInventory::create()) {}

  // Each call draws a new random segment id, so one TestIndex can hold several segments without
  // their file names meeting. A test must keep the returned value if it wants to read the segment
  // back.
  NewSegment new_segment() const {
    return NewSegment{directory, schema, settings, tokenizers, fast_field_tokenizers,
                      inventory->new_segment_meta(index::SegmentId::generate_random(), 0)};
  }

  std::shared_ptr<directory::Directory> directory;
  schema::Schema schema;
  index::IndexSettings settings;
  // Both managers are left as constructed. No tokenizer is registered here, so only the built-in
  // names resolve.
  tokenizer::TokenizerManager tokenizers;
  tokenizer::TokenizerManager fast_field_tokenizers;
  std::shared_ptr<index::SegmentMetaInventory> inventory;
};

// What the tests expect of one document in a term's list. Where the index option records no
// frequencies term_freq is 0, and where it records no positions the vector is empty, so expected
// values are written as {doc, 0, {}}.
struct Posting {
  postings::DocId doc;
  std::uint32_t term_freq;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// Reads a written segment back through the component readers.
struct SegmentFiles {
  // Opens all six components, so the segment must have been finalized first. A component that
  // cannot be opened ends the test here and not in a later check.
  explicit SegmentFiles(const NewSegment& segment)
      : terms(directory::CompositeFile::open(segment.open_read(SegmentComponent::Terms))),
        postings(directory::CompositeFile::open(segment.open_read(SegmentComponent::Postings))),
        positions(directory::CompositeFile::open(segment.open_read(SegmentComponent::Positions))),
        fieldnorms(fieldnorm::FieldNormReaders<directory::CompositeFile>::open(
            segment.open_read(SegmentComponent::FieldNorms))),
        store(store::StoreReader::open(segment.open_read(SegmentComponent::Store), 10)),
        fast(fastfield::FastFieldReaders::open(segment.open_read(SegmentComponent::FastFields), segment.schema)),
        schema(segment.schema) {}

  // The field must have a section in the terms file: value() throws for a field that has none.
  termdict::TermDictionary dictionary(Field field) const {
    return termdict::TermDictionary::open(terms.open_read(field).value());
  }
  // Keys come out in the order of the dictionary, and the tests compare them with lists in
  // ascending byte order. They therefore check the sorting as well as the set of terms.
  std::vector<ByteVec> keys(Field field) const {
    std::vector<ByteVec> out;
    // The stream starts before its first key, so advance() has to come before key().
    auto stream = dictionary(field).stream();
    while (stream.advance()) out.emplace_back(stream.key().begin(), stream.key().end());
    return out;
  }
  // The postings section after its 8-byte token count.
  common::SharedBytes postings_body(Field field) const {
    // The ranges in a TermInfo count from the end of the token count. Without this slice every
    // record would be read 8 bytes too early.
    return postings.open_read(field).value().read_bytes().slice_from(8);
  }
  // Returns the undecoded bytes of one term's postings, for tests that pin the format. The term
  // must exist, since value() throws otherwise; read() returns an empty list in that case.
  ByteVec record(Field field, common::Bytes key) const {
    const termdict::TermInfo info = dictionary(field).get(key).value();
    const common::SharedBytes bytes = postings_body(field).slice(info.postings_range.start, info.postings_range.end);
    return ByteVec(bytes.as_slice().begin(), bytes.as_slice().end());
  }
  // Decodes the postings of one term through the cursor. An unknown key gives an empty list, so a
  // missing term appears as a failed comparison and not as an exception.
  std::vector<Posting> read(Field field, common::Bytes key) const {
    const std::optional<termdict::TermInfo> info = dictionary(field).get(key);
    if (!info) return {};
    const schema::FieldType& type = schema.get_field_entry(field).field_type();
    const IndexRecordOption field_option = type.index_record_option();
    // JSON leaves other than text record document ids only.
    const bool ids_only = type.is_json() && key[std::find(key.begin(), key.end(), 0) - key.begin() + 1] != 's';
    // The type byte follows the first 0x00 of a JSON key, which is unambiguous because paths never
    // contain 0x00. For path "c" and a boolean the 0x00 is at index 1 and index 2 holds 'o', so
    // the option drops to Basic; with 's' the field's own option stays.
    const IndexRecordOption option = ids_only ? IndexRecordOption(IndexRecordOption::Basic) : field_option;
    auto block = postings::BlockSegmentPostings::open(
        info->doc_freq, postings_body(field).slice(info->postings_range.start, info->postings_range.end),
        field_option, option);
    // Stays empty unless positions were recorded for this key; a JSON number has none even when
    // its field indexes text with positions.
    std::optional<positions::PositionReader> position_reader;
    if (option.has_positions()) {
      position_reader = positions::PositionReader::open(positions.open_read(field).value().read_bytes().slice(
          info->positions_range.start, info->positions_range.end));
    }
    postings::SegmentPostings cursor(std::move(block), std::move(position_reader));
    std::vector<Posting> out;
    // The cursor already stands on the first document when it is built, so the loop reads before
    // it advances. Advancing first would lose that document.
    for (; cursor.doc() != postings::END_OF_DOCS; cursor.advance()) {
      // The frequency is asked for only if it was recorded; otherwise 0 stands for "not recorded",
      // and not for a count.
      Posting p{cursor.doc(), option.has_freq() ? cursor.term_freq() : 0, {}};
      cursor.positions(p.positions);
      out.push_back(std::move(p));
    }
    return out;
  }

  directory::CompositeFile terms, postings, positions;
  fieldnorm::FieldNormReaders<directory::CompositeFile> fieldnorms;
  store::StoreReader store;
  fastfield::FastFieldReaders fast;
  // Needed by read(), which takes the index option and the JSON check from the field's entry.
  schema::Schema schema;
};

// The key of a text field is the token's bytes alone. Keys in a JSON field also carry a path and a
// type byte, see json_key.
ByteVec text_key(std::string_view text) { return ByteVec(text.begin(), text.end()); }

// Writes one segment of the given documents (opstamps 0, 1, ...).
std::vector<index::Opstamp> write_segment(const NewSegment& segment, std::vector<CompactDoc> documents,
                                          std::size_t budget = BUDGET) {
  // The budget decides how far the term table may grow, and one below the minimum makes this call
  // throw.
  SegmentWriter writer = SegmentWriter::for_segment(budget, segment);
  index::Opstamp opstamp = 0;
  // Opstamps and document ids both start at 0 and rise together here, so document d carries
  // opstamp d. The documents are moved out of the vector.
  for (CompactDoc& doc : documents) writer.add_document(AddOperation{opstamp++, std::move(doc)});
  EXPECT_EQ(writer.max_doc(), opstamp);
  // finalize() works on an rvalue and uses the writer up. It returns the opstamps of the documents
  // that were accepted, in document order.
  return std::move(writer).finalize();
}

// A field may be named more than once, and its values keep the order given, which matters for
// positions. Elements of an initializer_list are const, so the values are copied.
CompactDoc doc_of(std::initializer_list<std::pair<Field, OwnedValue>> values) {
  CompactDoc doc;
  for (const auto& [field, value] : values) doc.add_field_value(field, value);
  return doc;
}

OwnedValue json(std::string_view text) { return OwnedValue::from_json(common::parse_json(text)); }

TEST(SegmentWriter, TermTableSizeFollowsTheBudget) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {24'579, 1'024}, {49'155, 2'048}, {12'582'914, 262'144}, {12'582'915, 524'288}, {15'000'000, 524'288},
      {4'293'967'295, 524'288}};
  // The cases sit on the edges of one rule: the largest power of two whose table, at 8 bytes a
  // bucket, takes less than a third of the budget, up to 524,288. For 24,579 a third is 8,193,
  // just above 1,024 * 8 = 8,192; for 24,578 integer division gives 8,192, which is not enough.
  // Likewise 12,582,915 / 3 = 4,194,305 just passes 524,288 * 8, while one byte less falls back to
  // 262,144.
  for (const auto& [budget, buckets] : cases) EXPECT_EQ(compute_initial_table_size(budget), buckets) << budget;
  EXPECT_EQ(error_of<error::ScrivelError>([] { compute_initial_table_size(24'578); }),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the memory budget "
            "or lower the number of threads.'");
}

// Only "body" names an unknown tokenizer; "title" is valid, so the message has to pick out the
// right field.
TEST(SegmentWriter, CreationFailuresNameTheirCause) {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", text_options(IndexRecordOption::Basic));
  builder.add_text_field("body", text_options(IndexRecordOption::Basic, true, "nope"));
  TestIndex index(builder.build());
  // Too small a budget fails before any file exists.
  EXPECT_THROW(SegmentWriter::for_segment(24'578, index.new_segment()), error::ScrivelError);
  // The callback lists no living file, so anything the failed call had left would appear among the
  // deleted ones. This runs before the second failure so that it speaks for the budget check
  // alone.
  EXPECT_TRUE(directory::ManagedDirectory::wrap(index.directory->box_clone())
                  .garbage_collect([] { return std::unordered_set<std::string>(); })
                  .deleted_files.empty());
  EXPECT_EQ(error_of<error::ScrivelError>([&] { SegmentWriter::for_segment(BUDGET, index.new_segment()); }),
            "Schema error: 'Error getting tokenizer for field: body'");
}

TEST(SegmentWriter, FreshWriterReportsItsReservedMemory) {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", text_options(IndexRecordOption::WithFreqsAndPositions));
  TestIndex index(builder.build());
  const SegmentWriter writer = SegmentWriter::for_segment(BUDGET, index.new_segment());
  // The smallest term table and two arena pages, the column writer's seven
  // pages and six tables, one field-norm buffer.
  EXPECT_GE(writer.mem_usage(), 8'192u + 2'097'152u + 7'340'224u + 1'000u);
  // The lower bound adds up to 9,446,568 bytes, which leaves about 550,000 up to this limit. A
  // table of 524,288 buckets takes 4,194,304 bytes and would break it, so the check proves that
  // the table starts small.
  EXPECT_LE(writer.mem_usage(), 10'000'000u);
}

// A segment of a few documents holds a term table for its terms, not one
// sized for the whole budget; a large one grows its table as it needs.
TEST(SegmentWriter, TermTableGrowsWithTheTerms) {
  schema::SchemaBuilder builder;
  const Field title = builder.add_text_field("title", text_options(IndexRecordOption::WithFreqsAndPositions));
  TestIndex index(builder.build());
  SegmentWriter writer = SegmentWriter::for_segment(BUDGET, index.new_segment());
  // This baseline already contains the smallest table, 1,024 * 8 = 8,192 bytes. The last check
  // therefore expects a growth of 131,072 - 8,192 = 122,880 bytes at least.
  const std::size_t fresh = writer.mem_usage();
  writer.add_document(AddOperation{0, doc_of({{title, OwnedValue::str("a few words")}})});
  // Below the 4 MB table alone plus the rest of a fresh writer.
  EXPECT_LE(writer.mem_usage(), 10'000'000u);
  // The words w0 to w4999 are all distinct. Repeated words would add postings but no entries to
  // the term table, and it would not have to grow.
  std::string many;
  for (int i = 0; i < 5'000; ++i) many += "w" + std::to_string(i) + " ";
  writer.add_document(AddOperation{1, doc_of({{title, OwnedValue::str(many)}})});
  // 5,003 terms in a table kept at most half full: 16,384 buckets at least.
  EXPECT_GE(writer.mem_usage() - fresh, 16'384u * 8u - 8'192u);
}

// 127, 128 and 129 documents holding the token "a" once: the postings record
// of "a", with its skip part, full block and tail.
TEST(SegmentWriter, PostingsBytesOfFullBlocksAndTails) {
  struct Case {
    std::uint32_t num_docs;
    bool fieldnorms;
    // Compared with just as many leading bytes of the record; expected_len covers the whole
    // record, so the remaining bytes are checked by number only.
    ByteVec expected_prefix;
    std::size_t expected_len;
  };
  // 0x8C is 12 with the high bit set, which marks the last byte of a variable-length number; in
  // the same way 0x80 is 0 and 0x81 is 1. The 12 skip bytes are 4 + 1 + 1 + 4 + 2, and with the
  // length byte they make 13, so the full block itself takes no bytes here. A tail of one document
  // adds a delta and a frequency, giving 15, and 127 documents take 127 + 127 = 254.
  const std::vector<Case> cases = {
      // skip length 12, last doc 127, width byte 0x40, frequency width 0,
      // frequency sum 128, block-max pair (field-norm id 1, frequency 1).
      {128, true, {0x8C, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x01}, 13},
      {128, false, {0x8C, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}, 13},
      // No skip part: 127 document deltas (0, then 1s) and 127 frequencies.
      {127, true, {0x80, 0x81, 0x81}, 254},
      // One full block, then a tail of one document: delta 1 from 127, frequency 1.
      {129, true, {0x8C, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x01, 0x81, 0x81}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num_docs) + (c.fieldnorms ? " with norms" : " without norms"));
    schema::SchemaBuilder builder;
    const Field title = builder.add_text_field("title", text_options(IndexRecordOption::WithFreqsAndPositions,
                                                                     c.fieldnorms));
    TestIndex index(builder.build());
    std::vector<CompactDoc> docs(c.num_docs);
    for (CompactDoc& doc : docs) doc.add_field_value(title, std::string_view("a"));
    const NewSegment segment = index.new_segment();
    write_segment(segment, std::move(docs));
    const SegmentFiles files(segment);
    const ByteVec record = files.record(title, text_key("a"));
    EXPECT_EQ(record.size(), c.expected_len);
    EXPECT_EQ(ByteVec(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(c.expected_prefix.size())),
              c.expected_prefix);
    const std::vector<Posting> postings = files.read(title, text_key("a"));
    // An assertion that stops the test, because back() on an empty list would be undefined.
    ASSERT_EQ(postings.size(), c.num_docs);
    EXPECT_EQ(postings.back(), (Posting{c.num_docs - 1, 1, {0}}));
  }
}

// Dictionary order is byte order, so signed numbers, floats and dates must be encoded in a way
// that makes comparing bytes the same as comparing values. Each field gets one value on either
// side of zero.
TEST(SegmentWriter, NumericAndDateTermsSortAsTheirValues) {
  schema::SchemaBuilder builder;
  const Field i = builder.add_field(schema::FieldEntry("i", schema::FieldType::i64(schema::NumericOptions().set_indexed())));
  const Field f = builder.add_field(schema::FieldEntry("f", schema::FieldType::f64(schema::NumericOptions().set_indexed())));
  const Field d = builder.add_field(schema::FieldEntry("d", schema::FieldType::date(schema::DateOptions().set_indexed())));
  TestIndex index(builder.build());
  const auto date = [](std::int64_t ns) { return OwnedValue::date(common::DateTime::from_timestamp_nanos(ns)); };
  const NewSegment segment = index.new_segment();
  // The dates run against the numbers: document 0 has the later date and document 1 the earlier.
  // The sorted date keys therefore cannot simply follow the order of insertion.
  write_segment(segment, {doc_of({{i, OwnedValue::i64(-1)}, {f, OwnedValue::f64(-0.0)}, {d, date(1'900'000'000)}}),
                          doc_of({{i, OwnedValue::i64(0)}, {f, OwnedValue::f64(0.0)}, {d, date(-1'900'000'000)}})});
  const SegmentFiles files(segment);
  // For i64 the sign bit is flipped, which turns -1 from all ones into 0x7FFF... and 0 into
  // 0x8000.... For f64 a negative value has all its bits inverted and a positive one its sign bit
  // set, so -0.0 and 0.0 give the same two keys.
  const ByteVec minus_one = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const ByteVec zero = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(files.keys(i), (std::vector<ByteVec>{minus_one, zero}));
  // -0.0 and 0.0 are two terms.
  EXPECT_EQ(files.keys(f), (std::vector<ByteVec>{minus_one, zero}));
  // 1.9 s after the epoch is indexed as 1 s, 1.9 s before it as -1 s.
  const ByteVec minus_one_second = {0x7F, 0xFF, 0xFF, 0xFF, 0xC4, 0x65, 0x36, 0x00};
  // One second is 1,000,000,000 ns, or 0x3B9ACA00, with the sign bit flipped on top. The fraction
  // is cut towards zero on both sides of the epoch; rounding down would have turned -1.9 s into -2
  // s.
  const ByteVec one_second = {0x80, 0x00, 0x00, 0x00, 0x3B, 0x9A, 0xCA, 0x00};
  EXPECT_EQ(files.keys(d), (std::vector<ByteVec>{minus_one_second, one_second}));
  EXPECT_EQ(files.read(d, one_second), (std::vector<Posting>{{0, 0, {}}}));
}

// Builds path, 0x00, type byte, value. As 0x00 is the smallest byte, all terms of a path sort
// before those of a longer path that begins with it: "z" comes before "zz".
ByteVec json_key(std::string_view path, char type, ByteVec value) {
  ByteVec key(path.begin(), path.end());
  key.push_back(0);
  key.push_back(static_cast<std::uint8_t>(type));
  key.insert(key.end(), value.begin(), value.end());
  return key;
}
// Writes the most significant byte first, which makes byte order equal numeric order. For example
// be(1) is seven zero bytes and then 0x01.
ByteVec be(std::uint64_t v) {
  ByteVec out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}
ByteVec text(std::string_view t) { return ByteVec(t.begin(), t.end()); }

TEST(SegmentWriter, JsonLeavesBecomeTermsUnderTheirPaths) {
  schema::SchemaBuilder builder;
  const Field attrs = builder.add_field(schema::FieldEntry(
      "attrs", schema::FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(
                   schema::TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)))));
  const Field dotted = builder.add_field(schema::FieldEntry(
      "dotted", schema::FieldType::json_object(
                    schema::JsonObjectOptions().set_expand_dots_enabled().set_indexing_options(
                        schema::TextFieldIndexing()))));
  TestIndex index(builder.build());
  OwnedValue::Object with_nul_key;
  // The explicit length 3 keeps the 0x00 inside the key; built from the literal alone, the string
  // would end after "k".
  with_nul_key.emplace_back(std::string("k\0x", 3), OwnedValue::u64(1));
  with_nul_key.emplace_back("z", OwnedValue::i64(-1));
  const NewSegment segment = index.new_segment();
  write_segment(segment,
                {doc_of({{attrs, json(R"({"zz": "late", "a": {"b": 1}, "c": [true, "x y"]})")},
                         {attrs, json(R"({"c": "w", "n": [3.0, 3.5, 1e300, 9223372036854775808.0,
                                          18446744073709551615, -2, null]})")},
                         {dotted, json(R"({"k.v": 1})")}}),
                 doc_of({{attrs, OwnedValue::object(with_nul_key)}, {dotted, json(R"({"k": {"v": 1}})")}})});
  const SegmentFiles files(segment);
  // Integers in JSON are keyed as i64 with the sign bit flipped, so 1 becomes 0x8000000000000001.
  const ByteVec i1 = be(0x8000000000000001), i3 = be(0x8000000000000003);
  // A number takes the first type that holds it exactly, with i64 tried before u64 and f64. So 3.0
  // is keyed as the integer 3, 9223372036854775808.0 is one too large for i64 and becomes u64, and
  // 3.5 and 1e300 stay floats; null leaves no term. Within a path the type byte sorts first, so -2
  // comes after 1e300. The literal "a\x01" "b" is split because b is a hex digit and would join
  // the escape.
  EXPECT_EQ(files.keys(attrs),
            (std::vector<ByteVec>{
                json_key("a\x01" "b", 'i', i1),
                json_key("c", 'o', be(1)),
                json_key("c", 's', text("w")),
                json_key("c", 's', text("x")),
                json_key("c", 's', text("y")),
                json_key("n", 'f', be(common::f64_to_u64(3.5))),
                json_key("n", 'f', be(common::f64_to_u64(1e300))),
                json_key("n", 'i', be(0x7FFFFFFFFFFFFFFE)),
                json_key("n", 'i', i3),
                json_key("n", 'u', be(0x8000000000000000)),
                json_key("n", 'u', be(0xFFFFFFFFFFFFFFFF)),
                json_key("z", 'i', be(0x7FFFFFFFFFFFFFFF)),
                json_key("zz", 's', text("late")),
            }));
  // The texts of path c continue one another's positions within the document.
  EXPECT_EQ(files.read(attrs, json_key("c", 's', text("y"))), (std::vector<Posting>{{0, 1, {1}}}));
  // The tokens x and y take positions 0 and 1, position 2 stays free between the two texts, and w
  // gets 3. The gap keeps a phrase from running out of one text into the next, even across two
  // values of the field.
  EXPECT_EQ(files.read(attrs, json_key("c", 's', text("w"))), (std::vector<Posting>{{0, 1, {3}}}));
  // The key holding 0x00 is skipped with its value; its sibling is not.
  EXPECT_EQ(files.read(attrs, json_key("z", 'i', be(0x7FFFFFFFFFFFFFFF))), (std::vector<Posting>{{1, 0, {}}}));
  // Dots split a key only with dot expansion; both spellings meet.
  EXPECT_EQ(files.keys(dotted), (std::vector<ByteVec>{json_key("k\x01v", 'i', i1)}));
  // Document 0 spells the path "k.v" and document 1 nests v in k, yet both are found under a
  // single key.
  EXPECT_EQ(files.read(dotted, json_key("k\x01v", 'i', i1)), (std::vector<Posting>{{0, 0, {}}, {1, 0, {}}}));
}

TEST(JsonUtils, DeepValuesAreRefusedBeforeTheStackRunsOut) {
  OwnedValue deep = OwnedValue::i64(1);
  // Wraps the number in 129 arrays, one more than the limit of 128, so that the refusal is tested
  // exactly at its edge.
  for (std::size_t i = 0; i < schema::document::MAX_VALUE_NESTING + 1; ++i) deep = OwnedValue::array({deep});
  postings::IndexingContext ctx(1024);
  postings::SpecializedPostingsWriter<postings::DocIdRecorder> writer;
  tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager().get("default");
  IndexingTerm term;
  common::JsonPathWriter path;
  IndexingPositionsPerPath positions;
  EXPECT_EQ(error_of<error::ScrivelError>(
                [&] { index_json_value(0, deep, analyzer, term, path, writer, ctx, positions); }),
            "An invalid argument was passed: 'JSON value nested deeper than 128 arrays and objects'");
  // One level less is indexed.
  index_json_value(0, deep.get_if<OwnedValue::Kind::Array>()->front(), analyzer, term, path, writer, ctx,
                   positions);
  // The inner value has 128 arrays and ends in a single number, which makes one term. The term,
  // path and position objects are the ones used in the refused call, so they must still work after
  // the exception.
  EXPECT_EQ(ctx.term_index.len(), 1u);
}

TEST(SegmentWriter, TextPositionsAndFieldNorms) {
  schema::SchemaBuilder builder;
  const Field title = builder.add_text_field("title", text_options(IndexRecordOption::WithFreqsAndPositions));
  const Field count = builder.add_field(schema::FieldEntry(
      "count", schema::FieldType::u64(schema::NumericOptions().set_indexed().set_fieldnorms())));
  const Field tags = builder.add_field(schema::FieldEntry("tags", schema::FieldType::facet(schema::FacetOptions())));
  TestIndex index(builder.build());
  const NewSegment segment = index.new_segment();
  // Values of the two fields are interleaved on purpose, since positions and norms must be kept
  // per field whatever the order. In "title" a and b take 0 and 1, the number 5 counts for
  // nothing, and c lands on 3.
  write_segment(segment, {doc_of({{title, OwnedValue::str("a b")}, {count, OwnedValue::u64(7)},
                                  {title, OwnedValue::u64(5)}, {title, OwnedValue::str("c")},
                                  {count, OwnedValue::u64(7)}, {count, OwnedValue::u64(8)},
                                  {tags, OwnedValue::facet(schema::Facet::from_text("/x/y"))}}),
                          CompactDoc()});
  const SegmentFiles files(segment);
  // The second value leaves one position free after the first; a number in
  // a text field is ignored.
  EXPECT_EQ(files.read(title, text_key("c")), (std::vector<Posting>{{0, 1, {3}}}));
  EXPECT_EQ(files.keys(title), (std::vector<ByteVec>{text("a"), text("b"), text("c")}));
  const auto title_norms = files.fieldnorms.get_field(title).value();
  // The norm counts tokens and not positions: three tokens give 3, although the gap makes the
  // positions span four places.
  EXPECT_EQ(title_norms.fieldnorm_id(0), 3);
  EXPECT_EQ(title_norms.fieldnorm_id(1), 0);
  // For a number field the norm counts values, repeats included: 7, 7 and 8 make 3.
  EXPECT_EQ(files.fieldnorms.get_field(count).value().fieldnorm_id(0), 3);
  EXPECT_FALSE(files.fieldnorms.get_field(tags).has_value());
  // The value 7 was added twice, but the document appears once in its postings.
  EXPECT_EQ(files.read(count, be(7)), (std::vector<Posting>{{0, 0, {}}}));
  EXPECT_EQ(files.keys(tags).size(), 3u);  // the root, /x and /x/y
  // The empty document has its id and its (empty) stored entry.
  EXPECT_EQ(files.store.get(1).len(), 0u);
}

TEST(SegmentWriter, AValueOfTheWrongKindLeavesTheWriterUsable) {
  schema::SchemaBuilder builder;
  const Field num = builder.add_field(schema::FieldEntry(
      "num", schema::FieldType::u64(schema::NumericOptions().set_indexed().set_stored().set_fast())));
  const Field attrs = builder.add_field(schema::FieldEntry(
      "attrs", schema::FieldType::json_object(schema::JsonObjectOptions().set_indexing_options(
                   schema::TextFieldIndexing()))));
  TestIndex index(builder.build());
  const NewSegment segment = index.new_segment();
  SegmentWriter writer = SegmentWriter::for_segment(BUDGET, segment);
  writer.add_document({10, doc_of({{num, OwnedValue::u64(1)}})});
  // The first document begins with a valid 2 before the wrong value, so a writer that indexed
  // values as it met them would leave a stray term 2. The two JSON cases fail on a value inside an
  // object and inside an array.
  const std::vector<std::pair<CompactDoc, std::string>> bad = {
      {doc_of({{num, OwnedValue::u64(2)}, {num, OwnedValue::str("x")}}),
       "Schema error: 'Expected a U64 for field \"num\"'"},
      {doc_of({{attrs, OwnedValue::object({{"b", OwnedValue::bytes({1})}})}}),
       "Schema error: 'Bytes support in dynamic fields is not yet implemented'"},
      {doc_of({{attrs, OwnedValue::array({OwnedValue::facet(schema::Facet::from_text("/a"))})}}),
       "Schema error: 'Facet support in dynamic fields is not yet implemented'"},
  };
  for (const auto& [bad_doc, message] : bad) {
    const CompactDoc& doc = bad_doc;
    EXPECT_EQ(error_of<error::ScrivelError>([&] { writer.add_document({11, doc}); }), message);
  }
  // Takes document id 1, directly after the first document: refused documents must use up no id.
  writer.add_document({12, doc_of({{num, OwnedValue::u64(3)}})});
  // Opstamp 11 was offered three times and must be missing, since the list has one entry for each
  // document in the segment.
  EXPECT_EQ(std::move(writer).finalize(), (std::vector<index::Opstamp>{10, 12}));
  const SegmentFiles files(segment);
  EXPECT_EQ(files.keys(num), (std::vector<ByteVec>{be(1), be(3)}));
  // The column and the store are checked as well as the terms, because a refused document that
  // reached only one of them would shift its ids against the others.
  const auto column = files.fast.column_opt<std::uint64_t>("num").value();
  EXPECT_EQ(column.values_for_doc(0), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(column.values_for_doc(1), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(files.store.get(1).get_first(num)->as_value().as_u64(), 3u);
}

TEST(SegmentSerializer, EverySegmentHasSixCompleteFiles) {
  schema::SchemaBuilder builder;
  builder.add_field(schema::FieldEntry("n", schema::FieldType::u64(schema::NumericOptions())));
  // The document store can be compressed on a thread of its own or on the calling one; the files
  // must be complete either way.
  for (const bool dedicated_thread : {true, false}) {
    index::IndexSettings settings;
    settings.docstore_compress_dedicated_thread = dedicated_thread;
    TestIndex index(builder.build(), settings);
    const NewSegment segment = index.new_segment();
    // The documents are empty and the one field is neither indexed, fast nor stored, so hardly any
    // component has content. Every file must still exist and open.
    write_segment(segment, std::vector<CompactDoc>(3));
    for (const SegmentComponent component :
         {SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
          SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
      EXPECT_NO_THROW(segment.open_read(component)) << segment.meta.relative_path(component);
    }
    const SegmentFiles files(segment);
    // The positions file is there but has no section for the field, which is how a reader learns
    // that no positions were recorded.
    EXPECT_FALSE(files.positions.open_read(Field(0)).has_value());
    EXPECT_EQ(files.store.get(2).len(), 0u);
    // A segment whose file exists already cannot be created again.
    try {
      // The same segment means the same file paths, and segment files are written once: creation
      // must fail and not overwrite them.
      SegmentSerializer::for_segment(segment);
      ADD_FAILURE() << "created twice";
    } catch (const error::ScrivelError& e) {
      EXPECT_EQ(e.kind(), error::ErrorKind::OpenWriteError);
    }
  }
}

// Random documents through the writer, read back component by component and
// compared with a model of what was added.
TEST(SegmentWriter, RandomSegmentsReadBackAsWritten) {
  schema::SchemaBuilder builder;
  const Field body = builder.add_text_field("body", text_options(IndexRecordOption::WithFreqsAndPositions) | schema::STORED);
  // The "raw" tokenizer keeps the whole value as one token with its capital letter, so the model
  // can use the text itself as the key. This field has no positions, no norms and is not stored,
  // in contrast to "body".
  const Field tag = builder.add_text_field("tag", text_options(IndexRecordOption::WithFreqs, false, "raw"));
  const Field num = builder.add_field(schema::FieldEntry(
      "num", schema::FieldType::u64(schema::NumericOptions().set_indexed().set_fast().set_stored())));
  const schema::Schema schema = builder.build();
  const std::vector<std::string> words = {"apple", "pear", "fig", "kiwi", "plum", "lime", "date", "yuzu"};

  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // The sequence of mt19937 is fixed by the standard, and plain remainders are used in place of
    // library distributions, whose results may differ. A failing seed therefore fails the same way
    // everywhere.
    std::mt19937 rng(seed);
    index::IndexSettings settings;
    settings.docstore_blocksize = 512;  // many store blocks
    TestIndex index(schema, settings);
    const std::uint32_t num_docs = 100 + rng() % 400;
    // (field, term) -> postings; the model of every component.
    std::map<std::pair<std::uint32_t, ByteVec>, std::vector<Posting>> model;
    std::vector<std::uint32_t> norms(num_docs);
    std::vector<std::string> stored_body(num_docs);
    std::vector<std::vector<std::uint64_t>> nums(num_docs);
    std::vector<CompactDoc> docs(num_docs);
    // Repeats of a term in one document are merged into one posting: a second occurrence raises
    // term_freq and appends its position. Looking only at the last posting is enough because
    // documents are generated in ascending order.
    const auto add = [&](std::uint32_t field, ByteVec key, postings::DocId doc, std::optional<std::uint32_t> pos) {
      std::vector<Posting>& list = model[{field, std::move(key)}];
      if (list.empty() || list.back().doc != doc) list.push_back({doc, 0, {}});
      ++list.back().term_freq;
      if (pos) list.back().positions.push_back(*pos);
    };
    for (postings::DocId d = 0; d < num_docs; ++d) {
      const std::uint32_t len = rng() % 6;
      for (std::uint32_t p = 0; p < len; ++p) {
        const std::string& w = words[rng() % words.size()];
        // Words are joined by single spaces, so the tokenizer yields word p at position p, the
        // value given to the model.
        stored_body[d] += (p ? " " : "") + w;
        add(body.field_id(), text(w), d, p);
      }
      norms[d] = len;
      // With no words the field is left out altogether, and its norm is expected to be 0.
      if (len > 0) docs[d].add_field_value(body, std::string_view(stored_body[d]));
      if (rng() % 3 == 0) {
        const std::string t = "T" + std::to_string(rng() % 5);
        docs[d].add_field_value(tag, std::string_view(t));
        add(tag.field_id(), text(t), d, std::nullopt);
      }
      // Adds 0 to 2 numbers, which may be equal. The column and the store must keep both, while
      // the postings name the document once.
      for (std::uint32_t n = rng() % 3; n > 0; --n) {
        const std::uint64_t v = rng() % 20;
        docs[d].add_field_value(num, OwnedValue::u64(v));
        nums[d].push_back(v);
        add(num.field_id(), be(v), d, std::nullopt);
      }
    }
    const NewSegment segment = index.new_segment();
    const std::vector<index::Opstamp> opstamps = write_segment(segment, std::move(docs));
    EXPECT_EQ(opstamps.size(), num_docs);
    const SegmentFiles files(segment);

    // Filled from the dictionaries and not from the model's keys, so a term that should not exist
    // is noticed too.
    std::map<std::pair<std::uint32_t, ByteVec>, std::vector<Posting>> read;
    for (const Field field : {body, tag, num}) {
      for (const ByteVec& key : files.keys(field)) {
        std::vector<Posting> postings = files.read(field, key);
        if (field != body) {
          for (Posting& p : postings) {
            if (field == num) p.term_freq = 0;
          }
        }
        read[{field.field_id(), key}] = std::move(postings);
      }
    }
    // The model counted every added number, but number fields record document ids only. The counts
    // are cleared so that both sides agree on 0.
    for (auto& [key, list] : model) {
      if (key.first == num.field_id()) {
        for (Posting& p : list) p.term_freq = 0;
      }
    }
    EXPECT_EQ(read, model);

    const auto body_norms = files.fieldnorms.get_field(body).value();
    const auto column = files.fast.column_opt<std::uint64_t>("num").value();
    for (postings::DocId d = 0; d < num_docs; ++d) {
      // Field norms are compared as decoded lengths, from 0 to 5 here.
      EXPECT_EQ(body_norms.fieldnorm(d), norms[d]) << d;
      std::vector<std::uint64_t> values = column.values_for_doc(d);
      EXPECT_EQ(values, nums[d]) << d;
      const CompactDoc stored = files.store.get(d);
      const auto stored_text = stored.get_first(body);
      // A document without a body has no stored value at all, and is compared as the empty string.
      EXPECT_EQ(stored_text ? std::string(*stored_text->as_str()) : "", stored_body[d]) << d;
      EXPECT_FALSE(stored.get_first(tag).has_value());
      std::vector<std::uint64_t> stored_nums;
      for (const auto& v : stored.get_all(num)) stored_nums.push_back(*v.as_value().as_u64());
      EXPECT_EQ(stored_nums, nums[d]) << d;
    }
  }
}

}  // namespace
}  // namespace scrivel::indexer::segment_writer_test
