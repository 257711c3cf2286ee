/*
 * Runs short JSON texts through the reader and compares values, failure texts and positions
 * literally, so changing a wording or a column rule breaks these tests. The first half covers
 * parsing alone: kinds, syntax errors, the nesting limit and prefix reads. The second half hands
 * parsed nodes to the scalar, variant and record helpers and checks their data errors. Most tests
 * are tables of cases walked by one loop, with the input streamed into the failure output where
 * the expected text alone would not identify the case.
 */
#include "scrivel/common/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "src/base/base_testing.h"

namespace scrivel::common {
namespace {

std::string parse_error(std::string_view text) {
  return ruvonex::base::testing::error_of<JsonReadError>([&] { parse_json(text); });
}

TEST(JsonReader, ParsesEveryKindWithPositions) {
  const JsonNode root = parse_json(" {\"a\": [null, true, false, 0, -0, 18446744073709551615, -9223372036854775808,\n"
                                   "1.5e1, 18446744073709551616, \"x\\u00e9\\ud83d\\ude00\\n\\\"\"], \"b\": {}}  ");
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.members().size(), 2u);
  EXPECT_EQ(root.members()[0].key, "a");
  EXPECT_EQ(root.members()[0].key_end, (JsonPosition{1, 5}));
  EXPECT_EQ(root.start(), (JsonPosition{1, 2}));
  // Column 65 is the closing brace; the two spaces after it are accepted but do not move the end.
  EXPECT_EQ(root.end(), (JsonPosition{2, 65}));
  const auto& list = root.members()[0].value.elements();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_TRUE(list[0].is_null());
  EXPECT_TRUE(list[1].boolean());
  EXPECT_FALSE(list[2].boolean());
  EXPECT_EQ(list[3].kind(), JsonNode::Kind::UInt);
  // The minus sign alone does not make a NegInt: -0 is not negative, so it is a UInt like 0.
  EXPECT_EQ(list[4].kind(), JsonNode::Kind::UInt);
  EXPECT_EQ(list[5].uint(), 18446744073709551615ull);
  EXPECT_EQ(list[6].neg_int(), INT64_MIN);
  EXPECT_EQ(list[7].number(), 15.0);
  // This literal is 2^64, one more than the UInt in element 5, so it no longer fits 64 bits.
  EXPECT_EQ(list[8].kind(), JsonNode::Kind::Float);
  // The escape for U+00E9 becomes two UTF-8 bytes, and the surrogate pair D83D DE00 joins into one
  // four-byte character, U+1F600.
  EXPECT_EQ(list[9].string(), "x\xC3\xA9\xF0\x9F\x98\x80\n\"");
  // Columns count source bytes, not decoded ones: the string holds 9 bytes but spans columns 30 to
  // 54.
  EXPECT_EQ(list[9].end(), (JsonPosition{2, 54}));
  EXPECT_TRUE(root.members()[1].value.is_object());
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string error;
    JsonErrorCategory category;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", JsonErrorCategory::Eof},
      {"[1,\n 2", "EOF while parsing a list at line 2 column 2", JsonErrorCategory::Eof},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6", JsonErrorCategory::Eof},
      {"\"abc", "EOF while parsing a string at line 1 column 4", JsonErrorCategory::Eof},
      {"tru", "EOF while parsing a value at line 1 column 3", JsonErrorCategory::Eof},
      {"[1] x", "trailing characters at line 1 column 5", JsonErrorCategory::Syntax},
      {"{} {}", "trailing characters at line 1 column 4", JsonErrorCategory::Syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", JsonErrorCategory::Syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", JsonErrorCategory::Syntax},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8", JsonErrorCategory::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", JsonErrorCategory::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", JsonErrorCategory::Syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", JsonErrorCategory::Syntax},
      {"nul!", "expected ident at line 1 column 4", JsonErrorCategory::Syntax},
      {"?", "expected value at line 1 column 1", JsonErrorCategory::Syntax},
      {"01", "invalid number at line 1 column 2", JsonErrorCategory::Syntax},
      {"1.", "EOF while parsing a value at line 1 column 2", JsonErrorCategory::Eof},
      {"1.e5", "invalid number at line 1 column 3", JsonErrorCategory::Syntax},
      {"-", "EOF while parsing a value at line 1 column 1", JsonErrorCategory::Eof},
      {"1e999", "number out of range at line 1 column 5", JsonErrorCategory::Syntax},
      {"\"a\\qb\"", "invalid escape at line 1 column 4", JsonErrorCategory::Syntax},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6", JsonErrorCategory::Syntax},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8", JsonErrorCategory::Syntax},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14", JsonErrorCategory::Syntax},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 8", JsonErrorCategory::Syntax},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       JsonErrorCategory::Syntax},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 4", JsonErrorCategory::Syntax},
  };
  for (const Case& c : cases) {
    try {
      parse_json(c.text);
      // Reached only when parsing did not throw; the failure is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.what(), c.error) << c.text;
      EXPECT_EQ(e.category(), c.category) << c.text;
      EXPECT_EQ(e.to_io_error().kind(),
                c.category == JsonErrorCategory::Eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData);
      EXPECT_EQ(e.to_io_error().message(), c.error);
    }
  }
}

TEST(JsonReader, NestingIsBoundedWithoutExhaustingTheStack) {
  const std::string at_limit = std::string(MAX_JSON_NESTING, '[') + std::string(MAX_JSON_NESTING, ']');
  EXPECT_NO_THROW(parse_json(at_limit));
  const std::string deeper = std::string(MAX_JSON_NESTING + 1, '[') + std::string(MAX_JSON_NESTING + 1, ']');
  EXPECT_EQ(parse_error(deeper), "recursion limit exceeded at line 1 column 129");
  // An object needs a key before any nested value, so the second brace already fails and the depth
  // never grows.
  EXPECT_EQ(parse_error(std::string(1000000, '{')), "key must be a string at line 1 column 2");
  // No bracket is ever closed here, yet the error is the limit and not an end of input: reading
  // stops at bracket 129.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, PrefixParseStopsAfterTheValue) {
  const auto [node, used] = parse_json_prefix("  {\"k\": [1]}rest");
  EXPECT_TRUE(node.is_object());
  // The count includes the two leading spaces: 2 + 10 bytes of object = 12, the offset at which
  // "rest" begins.
  EXPECT_EQ(used, 12u);
  EXPECT_THROW(parse_json_prefix("  {\"k\": "), JsonReadError);
}

TEST(JsonReader, UnexpectedValuesAreNamedInDataErrors) {
  struct Case {
    std::string text;
    std::string unexpected;
  };
  // A float keeps a fraction digit even when whole, so 2e0 is named `2.0` and cannot be mistaken
  // for an integer. Quotes inside a string are escaped again.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"1.5", "floating point `1.5`"},
      {"2e0", "floating point `2.0`"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_json(c.text).unexpected(), c.unexpected) << c.text;

  // Parsing happens inside the try as well, so the category check is what shows that the reader,
  // not the parser, refused the text. The node is a temporary, so nothing `read` returns may be
  // kept.
  auto data_error = [](std::string_view text, auto read) -> std::string {
    try {
      read(parse_json(text));
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.category(), JsonErrorCategory::Data);
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(data_error("\"yes\"", read_bool), "invalid type: string \"yes\", expected a boolean at line 1 column 5");
  EXPECT_EQ(data_error(" [true]", read_string), "invalid type: sequence, expected a string at line 1 column 2");
  // The lambda is needed because a default argument is not part of a function's type; passed
  // directly, read_u64 would have to be called with two arguments.
  EXPECT_EQ(data_error("-1", [](const JsonNode& n) { read_u64(n); }),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  // 2^32 is an integer but one too large, hence "invalid value"; 0.5 below is the wrong kind of
  // number, hence "invalid type".
  EXPECT_EQ(data_error("4294967296", read_u32), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(data_error("0.5", read_u32), "invalid type: floating point `0.5`, expected u32 at line 1 column 3");
  EXPECT_EQ(read_u32(parse_json("4294967295")), 4294967295u);
}

// Order matters: the tests expect positions in this list, and the failure texts name the colours
// in the same order.
constexpr std::array<std::string_view, 3> COLOURS = {"red", "green", "blue"};

TEST(JsonReader, UnitVariantsByNameOrSingleKeyMap) {
  EXPECT_EQ(read_unit_variant(parse_json("\"green\""), COLOURS), 1u);
  EXPECT_EQ(read_unit_variant(parse_json("{\"blue\": null}"), COLOURS), 2u);
  struct Case {
    std::string text;
    std::string error;
  };
  // An unknown name is reported where the name ends: column 6 for the plain string, column 7 for
  // the map key, which sits one byte later behind the brace. A known name with a non-null value is
  // reported at that value instead.
  const Case cases[] = {
      {"\"pink\"", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 6"},
      {"{\"pink\": null}", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {"3", "invalid type: integer `3`, expected string or map at line 1 column 1"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 1"},
      {"{\"red\": null, \"blue\": null}", "invalid value: map, expected map with a single key at line 1 column 1"},
      {"{\"red\": 1}", "invalid type: integer `1`, expected unit variant at line 1 column 9"},
  };
  for (const Case& c : cases) {
    try {
      read_unit_variant(parse_json(c.text), COLOURS);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  const std::array<std::string_view, 2> two = {"a", "b"};
  EXPECT_EQ(expected_one_of(two), "`a` or `b`");
  EXPECT_EQ(expected_one_of(std::span(two).first(1)), "`a`");
}

constexpr std::array<std::string_view, 3> POINT = {"x", "y", "label"};

// A record with two required members and an optional trailing one.
std::string read_point(std::string_view text) {
  // The node needs a name because the record keeps a reference to it. Parsing stays outside the
  // try, so a malformed case text escapes as an exception instead of passing for a result.
  const JsonNode node = parse_json(text);
  try {
    const JsonRecord record(node, "struct Point", POINT);
    std::string out = std::to_string(read_u32(record.require(0))) + "," + std::to_string(read_u32(record.require(1)));
    // A null label and a missing one both skip this step and give the same "1,2".
    if (const JsonNode* label = record.find_non_null(2)) out += "," + read_string(*label);
    return out;
  } catch (const JsonReadError& e) {
    return e.what();
  }
}

TEST(JsonReader, RecordsFromObjectsAndPositionalArrays) {
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {"{\"y\": 2, \"x\": 1}", "1,2"},
      {"{\"x\": 1, \"other\": [1, {}], \"other\": 0, \"y\": 2, \"label\": null}", "1,2"},
      {"{\"x\": 1, \"y\": 2, \"label\": \"p\"}", "1,2,p"},
      {"[1, 2]", "1,2"},
      {"[1, 2, \"p\"]", "1,2,p"},
      {"{\"x\": 1}", "missing field `y` at line 1 column 8"},
      {"{\"x\": 1,\n \"x\": 2, \"y\": 3}", "duplicate field `x` at line 2 column 4"},
      {"[1]", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {"[1, 2, \"p\", 4]", "invalid length 4, expected 3 elements in sequence at line 1 column 14"},
      {"\"p\"", "invalid type: string \"p\", expected struct Point at line 1 column 3"},
      {"{\"x\": true, \"y\": 2}", "invalid type: boolean `true`, expected u32 at line 1 column 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_point(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace scrivel::common
