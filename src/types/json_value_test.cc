/*
 * Pins down what JsonValue promises: the kind each constructor argument gives, when two values are
 * equal, and what parse, dump and is_dump_form accept or write. Construction and equality are
 * tested first, because the later tests compare parsed values with built ones and rely on integers
 * and doubles never comparing equal. The dump tests then close the loop by feeding text through
 * parse and dump and comparing values or bytes. Each test builds its own values and shares no
 * state, so they may run in any order.
 */
#include "src/types/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ruvonex::types::json_value_test {
namespace {

using Array = JsonValue::Array;
using Object = JsonValue::Object;

TEST(JsonValue, KindsOfConstructedValues) {
  EXPECT_EQ(JsonValue().kind(), JsonValue::Kind::Null);
  EXPECT_EQ(JsonValue(nullptr).kind(), JsonValue::Kind::Null);
  EXPECT_EQ(JsonValue(true).kind(), JsonValue::Kind::Bool);
  EXPECT_EQ(JsonValue(7).kind(), JsonValue::Kind::Integer);
  EXPECT_EQ(JsonValue(7LL).kind(), JsonValue::Kind::Integer);
  EXPECT_EQ(JsonValue(7u).kind(), JsonValue::Kind::Integer);
  EXPECT_EQ(JsonValue(7.0).kind(), JsonValue::Kind::Double);
  EXPECT_EQ(JsonValue("x").kind(), JsonValue::Kind::String);
  EXPECT_EQ(JsonValue(std::string_view("x")).kind(), JsonValue::Kind::String);
  EXPECT_EQ(JsonValue(Array{}).kind(), JsonValue::Kind::Array);
  EXPECT_EQ(JsonValue::empty_object().kind(), JsonValue::Kind::Object);
}

// JSON has no spelling for NaN or an infinity, so the constructor turns them into null and dump
// never meets one.
TEST(JsonValue, NonFiniteDoublesBecomeNull) {
  EXPECT_TRUE(JsonValue(std::nan("")).is_null());
  EXPECT_TRUE(JsonValue(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(JsonValue(-std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonValue, UnsignedAboveSignedRangeBecomesNearestDouble) {
  // 2^63 is one more than the largest int64, 9223372036854775807. As a power of two it is exact in
  // a double, so the comparison below needs no tolerance.
  const std::uint64_t two_63 = std::uint64_t{1} << 63;
  JsonValue v(two_63);
  ASSERT_TRUE(v.is_double());
  EXPECT_EQ(v.as_double(), 9223372036854775808.0);
  // The largest int64 itself must stay an integer: as a double it would round up to 2^63 and lose
  // its last digits.
  EXPECT_TRUE(JsonValue(two_63 - 1).is_integer());
}

TEST(JsonValue, StructuralEqualityKeepsNumberKinds) {
  // The kind is part of the value: 1 and 1.0 are the same number but differ as JsonValues. The
  // round-trip checks further down depend on this.
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
  EXPECT_EQ(JsonValue(1), JsonValue(std::int64_t{1}));
  // Doubles compare by number, so the sign of zero does not count here. Only a comparison of
  // dumped text, where -0.0 keeps its sign, can notice that it was lost.
  EXPECT_EQ(JsonValue(0.0), JsonValue(-0.0));
  EXPECT_NE(JsonValue(true), JsonValue(1));
  EXPECT_NE(JsonValue(), JsonValue(false));
  EXPECT_EQ(JsonValue(Array{1, "a", Array{2.5}}), JsonValue(Array{1, "a", Array{2.5}}));
  EXPECT_NE(JsonValue(Array{1, 2}), JsonValue(Array{2, 1}));
  EXPECT_NE(JsonValue(Array{1}), JsonValue(Array{1.0}));
  // Members are the same in either order, unlike the array elements above, where {1, 2} differs
  // from {2, 1}.
  EXPECT_EQ(JsonValue(Object{{"a", 1}, {"b", Object{{"c", nullptr}}}}),
            JsonValue(Object{{"b", Object{{"c", nullptr}}}, {"a", 1}}));
  EXPECT_NE(JsonValue(Object{{"a", 1}}), JsonValue(Object{{"a", 1}, {"b", 1}}));
}

// number_as_double converts either number kind and is empty for the rest, even for the string "3"
// and for true. The as_ accessors convert nothing: they throw JsonError when the kind differs,
// even from integer to double, while if_array answers a wrong kind with a null pointer.
TEST(JsonValue, NumberAsDoubleAndCheckedAccessors) {
  EXPECT_EQ(JsonValue(-3).number_as_double(), -3.0);
  EXPECT_EQ(JsonValue(2.5).number_as_double(), 2.5);
  EXPECT_FALSE(JsonValue("3").number_as_double().has_value());
  EXPECT_FALSE(JsonValue(true).number_as_double().has_value());
  EXPECT_THROW(JsonValue(1).as_double(), JsonError);
  EXPECT_THROW(JsonValue(1.0).as_integer(), JsonError);
  EXPECT_THROW(JsonValue("s").as_object(), JsonError);
  EXPECT_EQ(JsonValue("s").if_array(), nullptr);
}

TEST(JsonValue, FindLooksUpObjectMembersOnly) {
  JsonValue obj(Object{{"a", 1}});
  // ASSERT rather than EXPECT, since the next line dereferences the result and must not run on a
  // null pointer.
  ASSERT_NE(obj.find("a"), nullptr);
  EXPECT_EQ(*obj.find("a"), JsonValue(1));
  EXPECT_EQ(obj.find("b"), nullptr);
  // An array holding the string "a" has an element, not a member, of that name, so find gives null
  // instead of throwing.
  EXPECT_EQ(JsonValue(Array{"a"}).find("a"), nullptr);
  EXPECT_EQ(JsonValue().find("a"), nullptr);
}

TEST(JsonValue, DumpSortsKeysAndKeepsDoubleKind) {
  JsonValue v(Object{{"b", 1.0}, {"a", Array{1, true, nullptr, "x\"y"}}, {"c", -0.5}});
  // 1.0 is written with its fraction. Written as 1 it would be read back as an Integer and no
  // longer equal the original.
  EXPECT_EQ(v.dump(), R"({"a":[1,true,null,"x\"y"],"b":1.0,"c":-0.5})");
  EXPECT_EQ(JsonValue::empty_object().dump(), "{}");
}

// A fraction or an exponent makes a double even when the number is whole, so 1e2 is 100.0. Digits
// alone make an integer as long as they fit int64: 9223372036854775807 does, one more becomes a
// double. Of a repeated key the last value stays, so k ends as 2.
TEST(JsonValue, ParseKeepsIntegersAndDoublesApart) {
  struct Case {
    const char* text;
    JsonValue expected;
  } cases[] = {
      {"1", JsonValue(1)},
      {"-1", JsonValue(-1)},
      {"1.0", JsonValue(1.0)},
      {"1e2", JsonValue(100.0)},
      {"9223372036854775807", JsonValue(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", JsonValue(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", JsonValue(9223372036854775808.0)},
      {"18446744073709551615", JsonValue(18446744073709551615.0)},
      {" null ", JsonValue()},
      {R"({"b":[1,{"c":false}],"a":"\u00e9"})",
       JsonValue(Object{{"a", "\xc3\xa9"}, {"b", Array{1, Object{{"c", false}}}}})},
      {R"({"k":1,"k":2})", JsonValue(Object{{"k", 2}})},
  };
  for (const Case& c : cases) {
    JsonValue parsed = JsonValue::parse(c.text);
    EXPECT_EQ(parsed, c.expected) << c.text;
    // Goes through dump as well, so a spelling that loses the kind, a digit or an escape shows up
    // as an unequal value.
    EXPECT_EQ(JsonValue::parse(parsed.dump()), parsed) << c.text;
  }
}

TEST(JsonValue, ParseRejectsBadText) {
  // 1e400 is well-formed JSON but too large for a double, and "1 2" has text left over after a
  // complete value. Both must be refused like the plain syntax errors.
  for (const char* text : {"", "{", "[1,]", "nan", "1e400", "{\"a\" 1}", "1 2", "tru"}) {
    EXPECT_THROW(JsonValue::parse(text), JsonError) << text;
  }
}

TEST(JsonValue, NestingDepthIsBoundedBothWays) {
  // One array per bracket pair: ok nests exactly to the limit and too_deep one level past it, so
  // an off-by-one in either direction fails.
  std::string ok(MAX_JSON_DEPTH, '['), too_deep(MAX_JSON_DEPTH + 1, '[');
  ok += std::string(MAX_JSON_DEPTH, ']');
  too_deep += std::string(MAX_JSON_DEPTH + 1, ']');
  JsonValue deepest = JsonValue::parse(ok);
  EXPECT_EQ(deepest.dump(), ok);
  EXPECT_THROW(JsonValue::parse(too_deep), JsonError);
  // This text is unclosed as well as too deep, so JsonError is due in any case. The point is that
  // 100000 levels give that error without exhausting the call stack first.
  EXPECT_THROW(JsonValue::parse(std::string(100000, '[')), JsonError);

  // Wrapping the deepest parsed value gives MAX_JSON_DEPTH + 1 levels. parse refuses such a value,
  // so it is built by hand to reach the depth check of dump itself.
  JsonValue built = JsonValue(Array{std::move(deepest)});
  EXPECT_THROW(built.dump(), JsonError);
}

// The byte 0xFF occurs nowhere in UTF-8. The constructor takes the string as it is, and the error
// comes only when it is dumped.
TEST(JsonValue, DumpRefusesInvalidUtf8) {
  EXPECT_THROW(JsonValue(std::string("\xff")).dump(), JsonError);
}

TEST(JsonValue, PrettyPrintKeepsSortedKeys) {
  JsonValue v(Object{{"b", 2}, {"a", 1}});
  EXPECT_EQ(v.dump(2), "{\n  \"a\": 1,\n  \"b\": 2\n}");
}

// Whether a text is what dump writes: every text said to be is, and those
// that dump writes (within the nesting the check covers) are recognised.
TEST(JsonValue, DumpFormIsExactlyWhatDumpWrites) {
  struct Case {
    std::string text;
    bool dump_form;
  };
  // False covers three situations: text that is not JSON, JSON that dump spells otherwise (1.50
  // becomes 1.5), and text the check declines although dump would write it, such as a key with an
  // escape.
  const std::vector<Case> cases = {
      {"{}", true},
      {"[]", true},
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-7", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},   // read as a double
      {"-9223372036854775809", false},  // read as a double
      {"-0", false},                    // read as the integer 0
      {"007", false},
      {"1.5", true},
      {"1.0", true},
      {"-0.0", true},
      {"1.50", false},
      {"1e5", false},    // dumped as 100000.0
      {"1E+21", false},  // dumped as 1e+21
      {"1e+21", true},
      {"0.1", true},
      {"0.30000000000000004", true},
      {"1e400", false},  // not finite: read as null
      {".5", false},
      {"1.", false},
      {"\"\"", true},
      {"\"a\\\"b\\\\c\\n\\t\\r\\b\\f\"", true},
      {"\"\\u0001\\u001f\"", true},
      {"\"\\u001F\"", false},  // upper-case hex
      {"\"\\u000a\"", false},  // dumped as \n
      {"\"\\u0041\"", false},  // dumped as A
      {"\"\\/\"", false},
      {"\"\x7f\"", true},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
      {"\"\xc3\"", false},              // cut short
      {"\"\xc0\xaf\"", false},          // overlong
      {"\"\xed\xa0\x80\"", false},      // surrogate
      {"\"\xf4\x90\x80\x80\"", false},  // past U+10FFFF
      {"\"tab\there\"", false},         // raw control character
      // Long enough to be read a word at a time.
      {"\"" + std::string(37, 'a') + "\\n" + std::string(20, 'b') + "\xc3\xa9" + std::string(9, 'c') + "\"",
       true},
      {"[\"" + std::string(16, 'x') + "\x1f" + std::string(16, 'y') + "\"]", false},
      {"{\"a\":1,\"b\":[1,2,{\"c\":null}]}", true},
      {"{\"b\":1,\"a\":2}", false},  // keys out of order
      {"{\"a\":1,\"a\":2}", false},  // repeated key
      {"{\"\":0,\"A\":1,\"a\":2,\"\xc3\xa9\":3}", true},
      {"{\"a\\nb\":1}", false},  // key with an escape: not checked
      {"{\"a\": 1}", false},
      {" {}", false},
      {"{}x", false},
      {"[1,]", false},
      {"[1 ,2]", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"[", false},
      {"", false},
      {"nul", false},
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},  // deeper than the check goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonValue::is_dump_form(c.text), c.dump_form);
    // Only the true cases are confirmed through parse and dump. A false one may not parse at all,
    // or may be text dump does write.
    if (c.dump_form) {
      EXPECT_EQ(JsonValue::parse(c.text).dump(), c.text);
    }
  }
  // Every text one byte away from one dump writes, that the check takes for
  // dump's, is.
  const std::string alphabet = std::string("01-.eE+\"\\u{}[],: nf\x7f\xc3\xa9\x01") + '\0';
  // Counts the accepted neighbours, so that the loop cannot pass merely because the check declined
  // every one of them.
  std::size_t taken = 0;
  for (const Case& c : cases) {
    if (!c.dump_form) continue;
    // The position runs up to and including the size, so that bytes are also appended at the end.
    // Erasing and replacing need an existing byte and are skipped there: for "{}" position 2 only
    // inserts.
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      std::vector<std::string> near;
      if (at < c.text.size()) near.push_back(std::string(c.text).erase(at, 1));
      for (char byte : alphabet) {
        near.push_back(std::string(c.text).insert(at, 1, byte));
        if (at < c.text.size()) {
          std::string changed = c.text;
          changed[at] = byte;
          near.push_back(changed);
        }
      }
      for (const std::string& text : near) {
        // A declined neighbour proves nothing, since the check may decline text that dump writes.
        // Only acceptance is a promise to be tested.
        if (!JsonValue::is_dump_form(text)) continue;
        ++taken;
        SCOPED_TRACE(text);
        std::string dumped;
        // After a throw dumped stays empty, so the comparison below fails too, the empty text
        // never being accepted.
        EXPECT_NO_THROW(dumped = JsonValue::parse(text).dump());
        EXPECT_EQ(dumped, text);
      }
    }
  }
  EXPECT_GT(taken, 0u);
  // What dump writes of a few values of every kind.
  const std::vector<JsonValue> values = {
      JsonValue(Object{{"z", 1}, {"a", JsonValue(Array{0.25, -3, "x\ny", nullptr, true})},
                       {"m", JsonValue(Object{{"k", 1e-7}})}}),
      JsonValue(123456789.125),
      JsonValue(-1e300),
      JsonValue(std::numeric_limits<std::int64_t>::min()),
      JsonValue(std::string("\x01 \x1f \x7f \xe2\x82\xac")),
  };
  // The opposite direction: starts from values instead of texts, so the check must recognise
  // whatever number and escape spellings dump chooses.
  for (const JsonValue& value : values) {
    SCOPED_TRACE(value.dump());
    EXPECT_TRUE(JsonValue::is_dump_form(value.dump()));
  }
}

}  // namespace
}  // namespace ruvonex::types::json_value_test
