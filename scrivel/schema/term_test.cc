/*
 * Checks how typed values turn into bytes that sort in value order, and how those bytes read back.
 * A term gets its field, type code and value bytes from a factory or step by step, and is then
 * viewed through value(), debug() or get_full_path(). The expected bytes are written out, so a
 * changed layout fails here even if encoder and decoder still agree.
 */
#include "scrivel/schema/term.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "scrivel/common/panic.h"
#include "scrivel/schema/schema.h"
#include "scrivel/schema/hex_testing.h"

namespace scrivel::schema {
namespace {

using namespace std::string_literals;
using common::DateTime;

const Field F(7);

TEST(TermTest, FixedWidthEncodings) {
  struct Case {
    const char* what;
    Term term;
    std::string expected;  // type code byte, then the value bytes
  };
  // The search form cuts 1.5 s to 1 s (3B 9A CA 00), while the plain form keeps the nanoseconds.
  // The cut goes toward zero, so -1.5 s becomes -1 s, not -2 s.
  const DateTime one_and_a_half = DateTime::from_timestamp_nanos(1'500'000'000);
  // The facet loses its leading slash and joins its steps with a zero byte. The s suffix in the
  // bytes case keeps the leading zero, where a plain C string would end.
  const Case cases[] = {
      {"u64 1", Term::from_field_u64(F, 1), "75 00 00 00 00 00 00 00 01"},
      {"i64 0", Term::from_field_i64(F, 0), "69 80 00 00 00 00 00 00 00"},
      {"i64 -1", Term::from_field_i64(F, -1), "69 7F FF FF FF FF FF FF FF"},
      {"i64 min", Term::from_field_i64(F, std::numeric_limits<std::int64_t>::min()), "69 00 00 00 00 00 00 00 00"},
      {"f64 1.0", Term::from_field_f64(F, 1.0), "66 BF F0 00 00 00 00 00 00"},
      {"f64 -1.0", Term::from_field_f64(F, -1.0), "66 40 0F FF FF FF FF FF FF"},
      {"f64 0.0", Term::from_field_f64(F, 0.0), "66 80 00 00 00 00 00 00 00"},
      {"f64 -0.0", Term::from_field_f64(F, -0.0), "66 7F FF FF FF FF FF FF FF"},
      {"bool true", Term::from_field_bool(F, true), "6F 00 00 00 00 00 00 00 01"},
      {"date for search", Term::from_field_date_for_search(F, one_and_a_half), "64 80 00 00 00 3B 9A CA 00"},
      {"date", Term::from_field_date(F, one_and_a_half), "64 80 00 00 00 59 68 2F 00"},
      {"date before epoch for search",
       Term::from_field_date_for_search(F, DateTime::from_timestamp_nanos(-1'500'000'000)),
       "64 7F FF FF FF C4 65 36 00"},
      {"ip ::1", Term::from_field_ip_addr(F, Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"text", Term::from_field_text(F, "hé"), "73 68 C3 A9"},
      {"facet", Term::from_facet(F, Facet::from_text("/a/b")), "68 61 00 62"},
      {"bytes", Term::from_field_bytes(F, "\x00\xFF"s), "62 00 FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(c.term.serialized_value_bytes()), c.expected);
    EXPECT_EQ(c.term.field(), F);
    EXPECT_FALSE(c.term.is_empty());
  }
}

// A view is empty when the type code differs, so -5 stored as i64 gives nothing as u64 instead of
// a huge number.
TEST(TermTest, TypedViewsDecodeOnlyTheirOwnType) {
  EXPECT_EQ(Term::from_field_i64(F, -5).value().as_i64(), -5);
  EXPECT_EQ(Term::from_field_i64(F, -5).value().as_u64(), std::nullopt);
  EXPECT_EQ(Term::from_field_u64(F, 5).value().as_i64(), std::nullopt);
  EXPECT_EQ(Term::from_field_f64(F, -2.5).value().as_f64(), -2.5);
  // -0.0 == 0.0 holds for doubles, so only the sign bit shows that the sign survived.
  EXPECT_TRUE(std::signbit(*Term::from_field_f64(F, -0.0).value().as_f64()));
  EXPECT_EQ(Term::from_field_bool(F, true).value().as_bool(), true);
  EXPECT_EQ(Term::from_field_date(F, DateTime::from_timestamp_nanos(-7)).value().as_date(),
            DateTime::from_timestamp_nanos(-7));
  EXPECT_EQ(Term::from_field_text(F, "hello").value().as_str(), "hello");
  EXPECT_EQ(Term::from_field_u64(F, 1).value().as_str(), std::nullopt);
  const Ipv6Addr ip = into_ipv6_addr(std::array<std::uint8_t, 4>{1, 2, 3, 4});
  EXPECT_EQ(Term::from_field_ip_addr(F, ip).value().as_ip_addr(), ip);
  // A payload of the wrong size is not a value of the type.
  EXPECT_EQ(Term::with_bytes_and_field_and_payload(Type::U64, F, "1234567").value().as_u64(), std::nullopt);
  EXPECT_EQ(Term::with_bytes_and_field_and_payload(Type::IpAddr, F, "1234").value().as_ip_addr(), std::nullopt);
}

// Unescaped dots become the separator byte 01, and a backslash makes the next dot or backslash
// literal. With expand_dots an escaped dot separates too. A trailing dot leaves an empty last
// step.
TEST(TermTest, JsonPaths) {
  struct Case {
    std::string path;
    bool expand_dots;
    std::string expected_path;
  };
  // The literals are cut after \x01 because a following b would be read as another hex digit,
  // giving the single byte 1B.
  const Case cases[] = {
      {"a.b", false,
       "a\x01"
       "b"},
      {"a\\.b", false, "a.b"},
      {"a\\.b", true,
       "a\x01"
       "b"},
      {"a\\\\.b", false,
       "a\\\x01"
       "b"},
      {"", false, ""},
      {"a.", false, "a\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Term term = Term::from_field_json_path(F, c.path, c.expand_dots);
    EXPECT_EQ(term.typ(), Type::Json);
    EXPECT_EQ(std::string(term.serialized_value_bytes()), "j" + c.expected_path + '\0');
  }

  // The leaf's type code and value go behind the zero byte that ends the path, and as_json()
  // splits there. The raw path keeps byte 01, while debug() prints a dot.
  Term term = Term::from_field_json_path(F, "a.b", false);
  term.append_type_and_str("x");
  EXPECT_EQ(std::string(term.serialized_value_bytes()),
            "ja\x01"
            "b\0sx"s);
  const auto json = term.value().as_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->first,
            "a\x01"
            "b");
  EXPECT_EQ(json->second.as_str(), "x");
  EXPECT_EQ(term.debug(), "Term(field=7, type=Json, path=a.b, type=Str, \"x\")");

  Term number = Term::from_field_json_path(F, "n", false);
  number.append_type_and_i64(-1);
  EXPECT_EQ(hex(number.serialized_value_bytes()), "6A 6E 00 69 7F FF FF FF FF FF FF FF");
  EXPECT_EQ(number.value().as_json_value_bytes()->as_i64(), -1);
  // A bare prefix has no leaf to view.
  EXPECT_EQ(Term::from_field_json_path(F, "n", false).value().as_json(), std::nullopt);
}

// The field decides first, then the bytes, so "zzz" in field 0 precedes the smallest i64 in field
// 1. NaN lands above infinity because its bits are larger, and a prefix sorts before the longer
// text.
TEST(TermTest, OrderingAndEquality) {
  // Each term sorts strictly before the next.
  const std::vector<Term> sorted = {
      Term::from_field_text(Field(0), "zzz"),
      Term::from_field_i64(Field(1), std::numeric_limits<std::int64_t>::min()),
      Term::from_field_i64(Field(1), -1),
      Term::from_field_i64(Field(1), 0),
      Term::from_field_f64(Field(2), -std::numeric_limits<double>::infinity()),
      Term::from_field_f64(Field(2), -0.0),
      Term::from_field_f64(Field(2), 0.0),
      Term::from_field_f64(Field(2), std::numeric_limits<double>::infinity()),
      Term::from_field_f64(Field(2), std::numeric_limits<double>::quiet_NaN()),
      Term::from_field_text(Field(3), "ab"),
      Term::from_field_text(Field(3), "abc"),
      Term::from_field_text(Field(3), "\xC3\xA9"),  // above every ASCII byte
  };
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(sorted[i], sorted[i + 1]);
    // Checked apart from the order, since -0.0 and 0.0 are equal as doubles but must be different
    // terms.
    EXPECT_NE(sorted[i], sorted[i + 1]);
  }
  EXPECT_EQ(Term::from_field_text(Field(3), "ab"), Term::from_field_text(Field(3), "ab"));
  EXPECT_NE(Term::from_field_text(Field(3), "ab"), Term::from_field_text(Field(4), "ab"));
}

// Building by hand needs an order: set_field_and_type is accepted only while there are no value
// bytes, and append_bytes follows it.
TEST(TermTest, BuildingBlocksAndTheirChecks) {
  Term term = Term::with_capacity(16);
  EXPECT_TRUE(term.is_empty());
  EXPECT_EQ(term.field(), Field(0));
  EXPECT_EQ(hex(term.serialized_value_bytes()), "00");
  EXPECT_THROW(term.typ(), common::Panic);  // placeholder byte
  term.set_field_and_type(Field(3), Type::Str);
  term.append_bytes("hello");
  EXPECT_EQ(term, Term::from_field_text(Field(3), "hello"));
  EXPECT_EQ(term.serialized_value_payload(), "hello");  // the dictionary key
  try {
    term.set_field_and_type(Field(1), Type::U64);
    FAIL() << "accepted a non-empty term";
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(), "assertion failed: self.is_empty()");
  }
  // Clearing drops the value but installs a type code, so typ() works here, unlike on the fresh
  // term above with its 00 byte.
  term.clear_with_type(Type::Bytes);
  EXPECT_TRUE(term.is_empty());
  EXPECT_EQ(term.typ(), Type::Bytes);
}

TEST(TermTest, DebugTextsAndFullPath) {
  EXPECT_EQ(Term::from_field_text(Field(1), "hi").debug(), "Term(field=1, type=Str, \"hi\")");
  EXPECT_EQ(Term::from_field_u64(Field(1), 9).debug(), "Term(field=1, type=U64, 9)");
  EXPECT_EQ(Term::from_facet(Field(1), Facet::from_text("/a/b")).debug(), "Term(field=1, type=Facet, /a/b)");

  // Fields are numbered in the order they are added: title is 0 and attrs is 1.
  SchemaBuilder builder;
  builder.add_text_field("title", TextOptions());
  builder.add_field(FieldEntry("attrs", FieldType::json_object(JsonObjectOptions())));
  const Schema schema = builder.build();
  EXPECT_EQ(Term::from_field_text(Field(0), "x").get_full_path(schema), "title");
  Term json = Term::from_field_json_path(Field(1), "a.b", false);
  EXPECT_EQ(json.get_full_path(schema), "attrs.a.b");
  json.append_type_and_bool(true);
  EXPECT_EQ(json.get_full_path(schema), "attrs.a.b");
}

// Splitting also removes the escapes. Empty input is one empty step, and a lone backslash at the
// end is dropped. The parentheses stop the macro from splitting at the commas inside the braces.
TEST(TermTest, SplitJsonPath) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_json_path("a.b"), (V{"a", "b"}));
  EXPECT_EQ(split_json_path("k8s\\.node.id"), (V{"k8s.node", "id"}));
  EXPECT_EQ(split_json_path(""), (V{""}));
  EXPECT_EQ(split_json_path(".a."), (V{"", "a", ""}));
  EXPECT_EQ(split_json_path("a\\"), (V{"a"}));
  EXPECT_EQ(split_json_path("k\\\\v"), (V{"k\\v"}));
}

}  // namespace
}  // namespace scrivel::schema
