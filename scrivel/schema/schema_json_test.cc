/*
 * Pins the JSON form of a schema in both directions: the exact text that to_json gives, and what
 * from_json_text makes of a text, down to the wording and position of its errors. The write tests
 * build schemas through SchemaBuilder, compare the dumped text and read it back for equality. The
 * read tests mostly wrap a type and its options in a one-field schema and compare either the
 * resulting field type or the error. Expected texts are literal strings, so a change in member
 * order, defaults or error wording fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "scrivel/schema/schema.h"

namespace scrivel::schema {
namespace {

using Json = nlohmann::ordered_json;

// The schema inside a metadata object, printed as the metadata writer does.
std::string in_meta(const Schema& schema) {
  // Json is the ordered variant, so members print in the order they are assigned: schema has to be
  // set before opstamp, or the byte comparison fails.
  Json meta = Json::object();
  meta["schema"] = schema.to_json();
  meta["opstamp"] = 0;
  return meta.dump(2);
}

// Compares the whole text, whitespace included, because equality after reading back would not
// notice a changed member order or indent. The last checks cover a compact round trip and the
// empty schema.
TEST(SchemaJson, TextIndexSchemaIsWrittenByteForByte) {
  SchemaBuilder builder;
  // This field changes just the tokenizer and the stored flag, so its expected text also fixes the
  // defaults: record basic, fieldnorms true, fast false.
  builder.add_text_field("id", TextOptions()
                                   .set_indexing_options(TextFieldIndexing().set_tokenizer("raw"))
                                   .set_stored());
  // The record option is written as position, not under its enumerator's name; the tokenizer is
  // not set and so comes out as default.
  builder.add_text_field(
      "text", TextOptions().set_indexing_options(
                  TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)));
  const Schema schema = builder.build();
  // The raw string is compared as it stands: its two-space indent matches dump(2), and no newline
  // follows the last brace.
  const std::string expected = R"({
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
    },
    {
      "name": "text",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": false,
        "fast": false
      }
    }
  ],
  "opstamp": 0
})";
  EXPECT_EQ(in_meta(schema), expected);
  EXPECT_EQ(Schema::from_json_text(schema.to_json().dump()), schema);
  // An empty schema prints as [] on one line even with indenting on.
  EXPECT_EQ(in_meta(SchemaBuilder().build()), "{\n  \"schema\": [],\n  \"opstamp\": 0\n}");
  // Whitespace around the array is accepted, and an array without fields is a valid schema.
  EXPECT_EQ(Schema::from_json_text(" [ ] ").num_fields(), 0u);
}

// A schema with every type and the options that change what is written.
Schema every_type() {
  // The order of these calls is a contract with the next test, which pairs the fields by position
  // with its options and types arrays. A field added here needs a row at the same index in both.
  SchemaBuilder b;
  b.add_text_field("plain", TextOptions());
  // A named tokenizer turns fast into an object, {"with_tokenizer":"lower"}, where the plain
  // setting is written as true or false.
  b.add_text_field("coerced", TextOptions().set_coerce().set_fast("lower"));
  // The coerce member is written for this field and the coerced text field; fields that leave it
  // unset are written without it.
  b.add_field(FieldEntry("u", FieldType::u64(NumericOptions().set_indexed().set_fast().set_coerce())));
  b.add_field(FieldEntry("i", FieldType::i64(NumericOptions().set_fieldnorms().set_stored())));
  b.add_field(FieldEntry("f", FieldType::f64(NumericOptions())));
  b.add_field(FieldEntry("b", FieldType::boolean(NumericOptions().set_indexed())));
  // The chosen precision is written as a last member, in lower case: "precision":"microseconds".
  b.add_field(FieldEntry(
      "d", FieldType::date(DateOptions().set_indexed().set_precision(common::DateTimePrecision::Microseconds))));
  b.add_field(FieldEntry("h", FieldType::facet(FacetOptions().set_stored())));
  b.add_field(FieldEntry("y", FieldType::bytes(BytesOptions().set_fieldnorms().set_fast())));
  // Without indexing, a JSON field still writes the member as null, while the plain text field
  // above leaves it out.
  b.add_field(FieldEntry("j", FieldType::json_object(JsonObjectOptions())));
  b.add_field(FieldEntry(
      "k", FieldType::json_object(
               JsonObjectOptions()
                   .set_stored()
                   .set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs))
                   .set_fast_options(FastFieldTextOptions::is_enabled(true))
                   .set_expand_dots_enabled())));
  b.add_field(FieldEntry("p", FieldType::ip_addr(IpAddrOptions().set_indexed().set_stored())));
  // The quote, the backslash and the newline in this name all need escaping in JSON. As the
  // thirteenth field it is json[12] in the next test.
  b.add_field(FieldEntry("quote\"\\\n", FieldType::str(TextOptions())));
  return b.build();
}

TEST(SchemaJson, EveryTypeWritesItsMembersAndReadsBackEqual) {
  const Schema schema = every_type();
  const Json json = schema.to_json();
  // Compact dumps make both the presence and the order of members count. The order differs by
  // type: ip_addr writes fast and stored ahead of indexed and fieldnorms, the numeric types put
  // indexed and fieldnorms first.
  const std::string options[] = {
      R"({"stored":false,"fast":false})",
      R"({"stored":false,"fast":{"with_tokenizer":"lower"},"coerce":true})",
      R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false,"coerce":true})",
      R"({"indexed":false,"fieldnorms":true,"fast":false,"stored":true})",
      R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":false})",
      R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":false})",
      R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":false,"precision":"microseconds"})",
      R"({"stored":true})",
      R"({"indexed":false,"fieldnorms":true,"fast":true,"stored":false})",
      R"({"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false})",
      R"({"stored":true,"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"fast":true,)"
      R"("expand_dots_enabled":true})",
      R"({"fast":false,"stored":true,"indexed":true,"fieldnorms":false})",
      R"({"stored":false,"fast":false})",
  };
  const std::string types[] = {"text", "text",  "u64",   "i64",         "f64",         "bool", "date",
                               "facet", "bytes", "json_object", "json_object", "ip_addr", "text"};
  // Stops the test on a mismatch, because the loop runs to json.size() and would read past the end
  // of options if there were more fields. The types array has no check of its own and must be kept
  // at the same length.
  ASSERT_EQ(json.size(), std::size(options));
  for (std::size_t i = 0; i < json.size(); ++i) {
    EXPECT_EQ(json[i]["type"], types[i]);
    EXPECT_EQ(json[i]["options"].dump(), options[i]) << i;
  }
  // Dumps a whole entry to fix the member order name, type, options as well as the escapes: the
  // newline in the name comes out as a backslash and an n, not as a raw line break.
  EXPECT_EQ(json[12].dump(), R"({"name":"quote\"\\\n","type":"text","options":{"stored":false,"fast":false}})");
  // The compact and the indented text have to read to the same schema, so layout carries no
  // meaning.
  EXPECT_EQ(Schema::from_json_text(json.dump()), schema);
  EXPECT_EQ(Schema::from_json_text(json.dump(2)), schema);
}

// The options a field object reads to, as FieldType::debug, or the error.
std::string read_type(std::string_view type, std::string_view options) {
  // Both arguments are spliced in as raw JSON, which lets a case pass a number or an object as the
  // type. A string type therefore has to bring its own quotes.
  const std::string text =
      "[{\"name\": \"f\", \"type\": " + std::string(type) + ", \"options\": " + std::string(options) + "}]";
  try {
    // Field(0) is the sole entry of the one-field array. A case that should fail but reads returns
    // its debug text, which then shows up in the mismatch.
    return Schema::from_json_text(text).get_field_entry(Field(0)).field_type().debug();
  } catch (const common::JsonReadError& e) {
    // message() is the error without the position that what() ends with, so expected errors do not
    // depend on the length of the spliced parts.
    return e.message();
  }
}

// Enum values have two spellings, a string or a one-key object holding null: {"position": null}
// reads like "position", and the type itself may be {"text": null}.
TEST(SchemaJson, ReadingAppliesDefaultsAndAcceptsEveryForm) {
  struct Case {
    // type and options are raw JSON for read_type. The expected type is built with the setters,
    // where set_indexed leaves fieldnorms off, so rows in which the reader turns it on call
    // set_fieldnorms as well.
    std::string type;
    std::string options;
    FieldType expected;
  };
  // This is what an empty indexing object has to read to; a null one means no indexing at all.
  const TextFieldIndexing default_indexing;
  // A missing or null fieldnorms follows indexed for numeric fields: {"indexed": true, "stored":
  // false} reads with fieldnorms on, [false, null, true, true] with it off, and an explicit false
  // stays false. Array forms list the members in the order they are written, so that array means
  // not indexed, fast and stored, with coerce left out at the end. Unknown members are skipped,
  // even a repeated one such as comment in the third row.
  const Case cases[] = {
      {R"("text")", "{}", FieldType::str(TextOptions())},
      {R"("text")", R"({"stored": false, "fast": false})", FieldType::str(TextOptions())},
      {R"("text")", R"({"indexing": null, "comment": [1, {"x": 2}], "comment": 3})", FieldType::str(TextOptions())},
      {R"("text")", R"({"indexing": {}})", FieldType::str(TextOptions().set_indexing_options(default_indexing))},
      {R"("text")", R"({"indexing": {"record": {"position": null}}})",
       FieldType::str(TextOptions().set_indexing_options(
           TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqsAndPositions)))},
      {R"({"text": null})", R"({"fast": {"with_tokenizer": "raw"}})", FieldType::str(TextOptions().set_fast("raw"))},
      {R"("text")", R"([["freq", false, "en"], true, ["raw"], true])",
       FieldType::str(TextOptions()
                          .set_indexing_options(TextFieldIndexing()
                                                    .set_index_option(IndexRecordOption::WithFreqs)
                                                    .set_fieldnorms(false)
                                                    .set_tokenizer("en"))
                          .set_stored()
                          .set_fast("raw")
                          .set_coerce())},
      {R"("u64")", R"({"indexed": true, "stored": false})",
       FieldType::u64(NumericOptions().set_indexed().set_fieldnorms())},
      {R"("u64")", R"({"indexed": true, "stored": false, "fieldnorms": null})",
       FieldType::u64(NumericOptions().set_indexed().set_fieldnorms())},
      {R"("i64")", R"({"indexed": true, "fieldnorms": false, "stored": true, "coerce": true})",
       FieldType::i64(NumericOptions().set_indexed().set_stored().set_coerce())},
      {R"("f64")", "[false, null, true, true]", FieldType::f64(NumericOptions().set_fast().set_stored())},
      {R"("bool")", "[true, false, false, false, true]", FieldType::boolean(NumericOptions().set_indexed().set_coerce())},
      {R"("date")", R"({"indexed": true, "stored": true, "fieldnorms": false})",
       FieldType::date(DateOptions().set_indexed().set_stored())},
      {R"("date")", R"([false, true, true, false, {"nanoseconds": null}])",
       FieldType::date(DateOptions().set_fieldnorms().set_fast().set_precision(common::DateTimePrecision::Nanoseconds))},
      {R"("facet")", "[true]", FieldType::facet(FacetOptions().set_stored())},
      {R"("bytes")", R"({"indexed": true, "fast": false, "stored": false})",
       FieldType::bytes(BytesOptions().set_indexed().set_fieldnorms())},
      {R"("bytes")", "[false, true, false, true]", FieldType::bytes(BytesOptions().set_fieldnorms().set_stored())},
      {R"("json_object")", R"({"stored": true, "fast": false})",
       FieldType::json_object(JsonObjectOptions().set_stored())},
      {R"("json_object")", "[false, {}, true]",
       FieldType::json_object(JsonObjectOptions()
                                  .set_indexing_options(default_indexing)
                                  .set_fast_options(FastFieldTextOptions::is_enabled(true)))},
      {R"("ip_addr")", R"({"fieldnorms": true, "indexed": false, "stored": false, "fast": true})",
       FieldType::ip_addr(IpAddrOptions().set_fast().set_fieldnorms())},
  };
  // Comparing debug texts lets a read error land in the same string, so a rejected case fails with
  // the reader's message on view.
  for (const Case& c : cases) EXPECT_EQ(read_type(c.type, c.options), c.expected.debug()) << c.type << c.options;
}

// Order differs at both levels, in the field object and in its options. In the second text options
// comes first, before the reader has seen the type that decides how to interpret it.
TEST(SchemaJson, FieldObjectMembersComeInAnyOrder) {
  // The raw strings contain a real line break, which the reader takes as whitespace between
  // members.
  const Schema plain = Schema::from_json_text(R"([{"name": "a", "type": "u64", "options": {"indexed": true,
      "stored": true}}])");
  const Schema reordered = Schema::from_json_text(R"([{"options": {"stored": true, "indexed": true},
      "comment": "x", "type": "u64", "name": "a"}])");
  EXPECT_EQ(plain, reordered);
}

TEST(SchemaJson, OptionFailuresGiveTheReaderTexts) {
  struct Case {
    std::string type;
    std::string options;
    std::string error;
  };
  // One text covers a fast value of the wrong shape, be it an empty object, null, a string or a
  // tokenizer that is not a string, so the message does not tell which form was meant.
  const std::string untagged = "data did not match any variant of untagged enum FastFieldTextOptions";
  // Wrong array lengths fail in two ways. Too few elements name the struct and its full size:
  // [true] for a date is length 1 where 5 elements are expected. Too many name no struct: [true,
  // true] for a facet is length 2, expected 1 element in sequence. Four of the five numeric
  // elements do pass, as the test of accepted forms shows, because coerce may be left out.
  const Case cases[] = {
      {R"("u64")", R"({"stored": false})", "missing field `indexed`"},
      {R"("date")", R"({"indexed": true, "stored": true})", "missing field `fieldnorms`"},
      {R"("ip_addr")", R"({"fast": true, "stored": true, "indexed": true})", "missing field `fieldnorms`"},
      {R"("facet")", "{}", "missing field `stored`"},
      {R"("bytes")", R"({"indexed": true, "stored": true})", "missing field `fast`"},
      {R"("json_object")", R"({"stored": true})", "missing field `fast`"},
      {R"("text")", R"({"fast": {}})", untagged},
      {R"("text")", R"({"fast": null})", untagged},
      {R"("text")", R"({"fast": "yes"})", untagged},
      {R"("text")", R"({"fast": {"with_tokenizer": 1}})", untagged},
      {R"("text")", R"({"stored": true, "stored": false})", "duplicate field `stored`"},
      {R"("text")", R"({"stored": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"("text")", R"({"indexing": {"tokenizer": 3}})", "invalid type: integer `3`, expected a string"},
      {R"("text")", R"({"indexing": {"record": "full"}})",
       "unknown variant `full`, expected one of `basic`, `freq`, `position`"},
      {R"("text")", R"({"indexing": {"record": 2}})", "invalid type: integer `2`, expected string or map"},
      {R"("text")", R"({"indexing": {"record": {}}})", "invalid value: map, expected map with a single key"},
      {R"("text")", R"({"indexing": true})", "invalid type: boolean `true`, expected struct TextFieldIndexing"},
      {R"("text")", "7", "invalid type: integer `7`, expected struct TextOptions"},
      {R"("u64")", "null", "invalid type: null, expected struct NumericOptionsDeser"},
      {R"("date")", R"("x")", "invalid type: string \"x\", expected struct DateOptions"},
      {R"("facet")", "false", "invalid type: boolean `false`, expected struct FacetOptions"},
      {R"("bytes")", "1.5", "invalid type: floating point `1.5`, expected struct BytesOptionsDeser"},
      {R"("json_object")", "0", "invalid type: integer `0`, expected struct JsonObjectOptions"},
      {R"("ip_addr")", "0", "invalid type: integer `0`, expected struct IpAddrOptions"},
      {R"("u64")", "[true, null, false]", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {R"("date")", "[true]", "invalid length 1, expected struct DateOptions with 5 elements"},
      {R"("facet")", "[]", "invalid length 0, expected struct FacetOptions with 1 element"},
      {R"("bytes")", "[true, true]", "invalid length 2, expected struct BytesOptionsDeser with 4 elements"},
      {R"("json_object")", "[true]", "invalid length 1, expected struct JsonObjectOptions with 4 elements"},
      {R"("ip_addr")", "[true, true, true]", "invalid length 3, expected struct IpAddrOptions with 4 elements"},
      {R"("facet")", "[true, true]", "invalid length 2, expected 1 element in sequence"},
      {R"("u64")", "[true, true, true, true, true, true]", "invalid length 6, expected 5 elements in sequence"},
      {R"("date")", R"({"indexed": true, "stored": true, "fieldnorms": false, "precision": "days"})",
       "unknown variant `days`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
      {R"("string")", "{}",
       "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {"5", "{}", "invalid type: integer `5`, expected string or map"},
      {R"({"text": null, "u64": null})", "{}", "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_type(c.type, c.options), c.error) << c.type << c.options;
}

// Compares what(), the message plus a line and column that both count from 1. These rows are about
// the field objects, the array around them and the text after it.
TEST(SchemaJson, SchemaFailuresCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[{\"type\": \"text\", \"options\": {}}]", "missing field `name` at line 1 column 32"},
      {"[{\"name\": \"a\", \"options\": {}}]", "missing field `type` at line 1 column 29"},
      {"[{\"name\": \"a\",\n \"type\": \"text\"}]", "missing field `options` at line 2 column 16"},
      {"[{\"name\": 1, \"type\": \"text\", \"options\": {}}]", "invalid type: integer `1`, expected a string at line 1 "
                                                           "column 11"},
      {"[{\"name\": \"a\", \"name\": \"b\", \"type\": \"text\", \"options\": {}}]",
       "duplicate field `name` at line 1 column 21"},
      {"[\"a\"]", "invalid type: string \"a\", expected struct FieldEntry at line 1 column 4"},
      {"{}", "invalid type: map, expected struct Schema at line 1 column 1"},
      {"[{\"name\": \"id\", \"type\": \"text\", \"options\": {}},\n {\"name\": \"id\", \"type\": \"u64\", \"options\": "
       "{\"indexed\": true, \"stored\": true}}]",
       "Field already exists in schema id at line 2 column 76"},
      {"[{\"name\": \"a\", \"type\": \"text\", \"options\": {}}] x", "trailing characters at line 1 column 48"},
      {"[{\"name\": \"a\", \"type\": \"text\", \"options\": {}", "EOF while parsing an object at line 1 column 44"},
  };
  // An accepted text is recorded with ADD_FAILURE, which lets the loop go on to the remaining
  // rows. An exception of another type is not caught here and ends the test.
  for (const Case& c : cases) {
    try {
      Schema::from_json_text(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const common::JsonReadError& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace scrivel::schema
