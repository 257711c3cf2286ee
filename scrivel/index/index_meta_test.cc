/*
 * Checks that index metadata survives the trip between memory and meta.json, and that segment ids
 * accept and print the text forms they should. The file tests put a meta file into a fresh
 * RamDirectory, through the save functions or as raw bytes, and read it back with load_metas,
 * which registers the segments it finds in the inventory it is given. Output text and error
 * messages are compared literally, so a change of wording or layout shows up here.
 */
#include "scrivel/index/index_meta.h"

#include <gtest/gtest.h>

#include "scrivel/directory/ram_directory.h"
#include "scrivel/error/error.h"
#include "scrivel/schema/text_options.h"

namespace scrivel::index {
namespace {

using error::ScrivelError;

// Record and fieldnorms keep their defaults here, which NEW_INDEX_META pins as basic and true.
schema::Schema text_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("id",
                         schema::TextOptions()
                             .set_indexing_options(schema::TextFieldIndexing().set_tokenizer("raw"))
                             .set_stored());
  return builder.build();
}

// Expected file for an index without segments, down to the two-space indent and the newline after
// the last brace. The dedicated-thread setting does not appear for default settings;
// SegmentsAndSettingsRoundTrip sees it written once it is false. An absent payload is written as
// null, not left out.
const char* const NEW_INDEX_META = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "id",
      "type": "text",
      "options": {
        "indexing": {
          "record": "basic",
          "fieldnorms": true,
          "tokenizer": "raw"
        },
        "stored": true,
        "fast": false
      }
    }
  ],
  "opstamp": 0,
  "payload": null
}
)";

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }
// Copies bytes unchanged, so a case can hold text that is not valid UTF-8, such as the single byte
// 0xff.
std::vector<std::uint8_t> bytes_of(std::string_view t) {
  return std::vector<std::uint8_t>(t.begin(), t.end());
}

TEST(IndexMeta, NewIndexMetaJsonByteForByte) {
  auto dir = directory::RamDirectory::create();
  save_new_metas(text_schema(), IndexSettings{}, dir);
  EXPECT_EQ(text_of(dir.atomic_read("meta.json")), NEW_INDEX_META);
  auto inventory = SegmentMetaInventory::create();
  // The same file must also load, with the null payload coming back as an empty optional.
  const IndexMeta meta = load_metas(dir, *inventory);
  EXPECT_TRUE(meta.segments.empty());
  EXPECT_EQ(meta.index_settings, IndexSettings{});
  EXPECT_EQ(meta.opstamp, 0u);
  EXPECT_FALSE(meta.payload.has_value());
}

TEST(IndexMeta, SegmentsAndSettingsRoundTrip) {
  auto inventory = SegmentMetaInventory::create();
  const SegmentId a = SegmentId::generate_random();
  // Mixed case on purpose: the id must come out in lowercase both in the JSON and in file names.
  const SegmentId b = *SegmentId::parse("0123456789abcdef0123456789ABCDEF");
  // One segment without deletes and one with 12 of 5000 documents deleted at opstamp 5007, below
  // the index opstamp 5012. The quotes in the payload make the round trip depend on correct JSON
  // escaping.
  IndexMeta meta{IndexSettings{store::Compressor::None, false, 4096},
                 {inventory->new_segment_meta(a, 10),
                  inventory->new_segment_meta(b, 5000).with_delete_meta(12, 5007)},
                 text_schema(),
                 5012,
                 "payload \"text\""};
  const std::string json = meta.to_json();
  EXPECT_NE(json.find(R"(    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 4096)"),
            std::string::npos);
  EXPECT_NE(json.find(R"("segment_id": "01234567-89ab-cdef-0123-456789abcdef")"),
            std::string::npos);
  EXPECT_NE(json.find(R"("deletes": null)"), std::string::npos);

  auto dir = directory::RamDirectory::create();
  save_metas(meta, dir);
  // A separate inventory starts empty, so the two records found in it at the end can come only
  // from load_metas.
  const auto other_inventory = SegmentMetaInventory::create();
  const IndexMeta read = load_metas(dir, *other_inventory);
  EXPECT_EQ(read.index_settings, meta.index_settings);
  ASSERT_EQ(read.segments.size(), 2u);
  EXPECT_EQ(read.segments[0].id(), a);
  EXPECT_FALSE(read.segments[0].deletes().has_value());
  EXPECT_EQ(read.segments[1].id(), b);
  EXPECT_EQ(read.segments[1].max_doc(), 5000u);
  EXPECT_EQ(read.segments[1].deletes(), (DeleteMeta{12, 5007}));
  EXPECT_EQ(read.schema, meta.schema);
  EXPECT_EQ(read.opstamp, 5012u);
  EXPECT_EQ(read.payload, meta.payload);
  EXPECT_EQ(other_inventory->all().size(), 2u);

  // File names use the 32-digit form without hyphens, and the deletes file also carries its delete
  // opstamp, here 5007.
  EXPECT_EQ(read.segments[1].relative_path(SegmentComponent::Store),
            "0123456789abcdef0123456789abcdef.store");
  EXPECT_EQ(read.segments[1].relative_path(SegmentComponent::Delete),
            "0123456789abcdef0123456789abcdef.5007.del");
  // A segment without deletes still has a name for its deletes file, with opstamp 0 in it.
  EXPECT_EQ(read.segments[0].relative_path(SegmentComponent::Delete), a.uuid_string() + ".0.del");
  EXPECT_EQ(read.segments[0].list_files().size(), 7u);
  EXPECT_EQ(b.debug(), "Seg(\"01234567\")");
}

// A record stays listed only while a SegmentMeta for it is alive. The second one dies at the end
// of its block, which leaves the one with max_doc 1.
TEST(IndexMeta, InventoryListsOnlyLiveRecords) {
  auto inventory = SegmentMetaInventory::create();
  std::optional<SegmentMeta> kept = inventory->new_segment_meta(SegmentId::generate_random(), 1);
  { const SegmentMeta dropped = inventory->new_segment_meta(SegmentId::generate_random(), 2); }
  ASSERT_EQ(inventory->all().size(), 1u);
  EXPECT_EQ(inventory->all()[0].max_doc(), 1u);
  // The metas returned by all() above were temporaries that died with their statements, so kept is
  // the last holder and resetting it must empty the list.
  kept.reset();
  EXPECT_TRUE(inventory->all().empty());
}

TEST(SegmentId, TextForms) {
  const auto id = SegmentId::parse("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(id.has_value());
  // Lengths 36, 38 and 45: each wrapper or change of case must give the same id as the plain 32
  // digits.
  for (const char* form :
       {"01234567-89AB-CDEF-0123-456789ABCDEF", "{01234567-89ab-cdef-0123-456789abcdef}",
        "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_EQ(SegmentId::parse(form), id) << form;
  }
  // In order: no text, a last character that is no hex digit, a dash where a digit belongs, the
  // wrong kind of bracket, and the URN prefix before digits without hyphens.
  for (const char* bad :
       {"", "0123456789abcdef0123456789abcdeg", "01234567-89ab-cdef-0123-456789abcde-",
        "[01234567-89ab-cdef-0123-456789abcdef]", "urn:uuid:0123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(SegmentId::parse(bad).has_value()) << bad;
  }
  const SegmentId random = SegmentId::generate_random();
  // The high four bits of byte 6 hold the version, and the top two bits of byte 8 are binary 10,
  // which reads as 2.
  EXPECT_EQ(random.bytes()[6] >> 4, 4);
  EXPECT_EQ(random.bytes()[8] >> 6, 2);
  EXPECT_EQ(random.hyphenated().size(), 36u);
}

TEST(IndexMeta, UnreadableMetaFiles) {
  const std::string schema = R"([{"name":"id","type":"text","options":{"stored":true}}])";
  // Left without its closing brace so that a case can append a deletes member before closing the
  // object.
  const std::string seg = R"({"segment_id":"0123456789abcdef0123456789abcdef","max_doc":3)";
  // The first four cases load: index_settings and payload may be missing, unknown members are
  // skipped, and objects may be given as arrays of values in field order, segments first.
  const struct {
    std::string text;
    std::string comment;  // start of the corruption comment; empty: reads fine
  } cases[] = {
      {R"({"segments":[],"schema":)" + schema + R"(,"opstamp":1})", ""},
      {R"({"segments":[)" + seg + R"(,"deletes":null,"x":[1]}],"schema":)" + schema +
           R"(,"opstamp":1,"y":{}})",
       ""},
      {R"({"segments":[)" + seg + R"(,"deletes":{"opstamp":4,"num_deleted_docs":1}}],"schema":)" +
           schema + R"(,"opstamp":1})",
       ""},
      {R"([[["0123456789abcdef0123456789abcdef",3,[1,4]]],["none"],)" + schema + R"(,1,null])", ""},
      {R"({"segments":[],"schema":)" + schema + R"(,"opstamp":1} {})",
       "Meta file cannot be deserialized. trailing characters"},
      {R"({"segments":[],"schema":)" + schema + R"(,"opstamp":1,"opstamp":2})",
       "Meta file cannot be deserialized. duplicate field `opstamp`"},
      {R"({"segments":[],"schema":)" + schema + R"(})",
       "Meta file cannot be deserialized. missing field `opstamp`"},
      {R"({"index_settings":{"docstore_compression":"zstd"},"segments":[],"schema":)" + schema +
           R"(,"opstamp":1})",
       "Meta file cannot be deserialized. unsupported variant `zstd`, please enable Scrivel's "
       "`zstd-compression` "
       "feature"},
      {R"({"index_settings":{"docstore_compression":"brotli"},"segments":[],"schema":)" + schema +
           R"(,"opstamp":1})",
       "Meta file cannot be deserialized. unknown variant `brotli`, expected `none` or `lz4`"},
      {R"({"segments":[{"segment_id":"xyz","max_doc":3}],"schema":)" + schema + R"(,"opstamp":1})",
       "Meta file cannot be deserialized. invalid UUID text"},
      {R"({"segments":[)" + seg + R"(,"deletes":{"opstamp":4}}],"schema":)" + schema +
           R"(,"opstamp":1})",
       "Meta file cannot be deserialized. missing field `num_deleted_docs`"},
      {R"({"segments":[{"segment_id":"0123456789abcdef0123456789abcdef","max_doc":-1}],"schema":)" +
           schema + R"(,"opstamp":1})",
       "Meta file cannot be deserialized. invalid value: integer `-1`"},
      {"", "Meta file cannot be deserialized. "},
      {"\xff", "Meta file does not contain valid utf8 file."},
  };
  for (const auto& c : cases) {
    auto dir = directory::RamDirectory::create();
    dir.atomic_write("meta.json", bytes_of(c.text));
    auto inventory = SegmentMetaInventory::create();
    try {
      const IndexMeta meta = load_metas(dir, *inventory);
      // The text loaded, so a case that expects a corruption comment fails here.
      EXPECT_EQ(c.comment, "") << c.text;
    } catch (const ScrivelError& e) {
      ASSERT_EQ(e.kind(), error::ErrorKind::DataCorruption) << e.what();
      const std::string& comment = e.corruption()->comment;
      // Needed beside the prefix check: an empty expected comment is a prefix of every message, so
      // an unexpected failure would otherwise pass.
      EXPECT_FALSE(c.comment.empty()) << comment;
      // Only the start is compared, which leaves room for details the parser adds after it.
      EXPECT_EQ(comment.substr(0, c.comment.size()), c.comment) << comment;
      // A load that fails must leave no segment records registered.
      EXPECT_TRUE(inventory->all().empty());
    }
  }
  // A missing file is reported as a failure to open, not as corruption.
  auto empty = directory::RamDirectory::create();
  auto inventory = SegmentMetaInventory::create();
  try {
    load_metas(empty, *inventory);
    ADD_FAILURE();
  } catch (const ScrivelError& e) {
    EXPECT_STREQ(e.what(), "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'");
  }
}

}  // namespace
}  // namespace scrivel::index
