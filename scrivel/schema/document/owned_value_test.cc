/*
 * Checks how JSON text maps to owned values, where the date range ends, and how views walk a tree.
 * The conversion tests parse text and compare whole trees or their kinds, so a wrong kind fails
 * even when the number is equal. The view test builds its values directly, which bypasses the key
 * sorting and duplicate removal of the JSON path.
 */
#include "scrivel/schema/document/owned_value.h"

#include <gtest/gtest.h>

#include <string>

namespace scrivel::schema::document {
namespace {

using common::DateTime;

// Parses the text first, so the cases can be written as JSON literals.
OwnedValue from_json(const std::string& text) { return OwnedValue::from_json(common::parse_json(text)); }

TEST(OwnedValueTest, JsonConversion) {
  struct Case {
    std::string json;
    OwnedValue expected;
  };
  // 2024-01-02T03:04:05Z in nanoseconds: 1,704,164,645 seconds after the epoch times 10^9. Several
  // date cases are offsets from it.
  const std::int64_t t2024 = 1'704'164'645LL * 1'000'000'000;
  // The accepted dates include lower-case t and z, and an offset that is converted to UTC:
  // 05:04:05+02:00 equals 03:04:05Z. Of ten fraction digits the tenth is dropped. A missing time,
  // trailing text, 29 February in a common year, hour 24 or an empty fraction all leave the value
  // a string.
  const Case cases[] = {
      {"null", OwnedValue()},
      {"true", OwnedValue::boolean(true)},
      {"1", OwnedValue::i64(1)},
      {"-1", OwnedValue::i64(-1)},
      {"9223372036854775807", OwnedValue::i64(9223372036854775807LL)},
      {"9223372036854775808", OwnedValue::u64(9223372036854775808ULL)},
      {"18446744073709551615", OwnedValue::u64(18446744073709551615ULL)},
      {"1.0", OwnedValue::f64(1.0)},
      {"\"2024-01-02T03:04:05Z\"", OwnedValue::date(DateTime::from_timestamp_nanos(t2024))},
      {"\"2024-01-02t03:04:05.5z\"", OwnedValue::date(DateTime::from_timestamp_nanos(t2024 + 500'000'000))},
      {"\"2024-01-02T05:04:05+02:00\"", OwnedValue::date(DateTime::from_timestamp_nanos(t2024))},
      {"\"2024-01-02T03:04:05.1234567891Z\"", OwnedValue::date(DateTime::from_timestamp_nanos(t2024 + 123'456'789))},
      {"\"1969-12-31T23:59:59Z\"", OwnedValue::date(DateTime::from_timestamp_nanos(-1'000'000'000))},
      {"\"2000-02-29T00:00:00Z\"", OwnedValue::date(DateTime::from_timestamp_nanos(951'782'400LL * 1'000'000'000))},
      {"\"2024-01-02\"", OwnedValue::str("2024-01-02")},
      {"\"x2024-01-02T03:04:05Z\"", OwnedValue::str("x2024-01-02T03:04:05Z")},
      {"\"2024-01-02T03:04:05Zx\"", OwnedValue::str("2024-01-02T03:04:05Zx")},
      {"\"2023-02-29T00:00:00Z\"", OwnedValue::str("2023-02-29T00:00:00Z")},
      {"\"2024-01-02T24:00:00Z\"", OwnedValue::str("2024-01-02T24:00:00Z")},
      {"\"2024-01-02T03:04:05.Z\"", OwnedValue::str("2024-01-02T03:04:05.Z")},
      // Valid date-times whose instant does not fit i64 nanoseconds stay text.
      {"\"9999-12-31T23:59:59Z\"", OwnedValue::str("9999-12-31T23:59:59Z")},
      {"\"0000-01-01T00:00:00Z\"", OwnedValue::str("0000-01-01T00:00:00Z")},
      {"\"\"", OwnedValue::str("")},
      {"[1, \"a\"]", OwnedValue::array({OwnedValue::i64(1), OwnedValue::str("a")})},
      {"{\"b\": 1, \"a\": 2}", OwnedValue::object({{"a", OwnedValue::i64(2)}, {"b", OwnedValue::i64(1)}})},
      {"{\"b\": 1, \"a\": 2, \"b\": 3}", OwnedValue::object({{"a", OwnedValue::i64(2)}, {"b", OwnedValue::i64(3)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(from_json(c.json), c.expected);
  }
}

// The largest i64 is 9,223,372,036,854,775,807, so second 9,223,372,036 fits and the next one does
// not. The lower end mirrors this at -9,223,372,036. Dates outside become strings instead of
// wrapping round.
TEST(OwnedValueTest, DateRangeEdges) {
  // The last and first whole seconds i64 nanoseconds can hold.
  EXPECT_EQ(from_json("\"2262-04-11T23:47:16Z\""),
            OwnedValue::date(DateTime::from_timestamp_nanos(9'223'372'036'000'000'000LL)));
  EXPECT_EQ(from_json("\"2262-04-11T23:47:17Z\"").kind(), OwnedValue::Kind::Str);
  EXPECT_EQ(from_json("\"1677-09-21T00:12:44Z\""),
            OwnedValue::date(DateTime::from_timestamp_nanos(-9'223'372'036'000'000'000LL)));
  EXPECT_EQ(from_json("\"1677-09-21T00:12:43Z\"").kind(), OwnedValue::Kind::Str);
  EXPECT_EQ(from_json("\"1400-01-01T00:00:00Z\"").kind(), OwnedValue::Kind::Str);
}

TEST(OwnedValueTest, ViewBorrowsLeavesAndIteratesContainers) {
  const OwnedValue text = OwnedValue::str("hello");
  // Equal data pointers prove that the view refers to the stored string and made no copy.
  EXPECT_EQ(text.as_value().as_str()->data(), text.get_if<OwnedValue::Kind::Str>()->data());
  // The view borrows from a temporary, which lives until the comparison in this statement is done.
  EXPECT_EQ(OwnedValue::facet(Facet::from_text("/a")).as_value().as_facet(), "a");
  EXPECT_EQ(OwnedValue::facet(Facet::from_text("/a")).as_value().as_str(), std::nullopt);

  // The keys are deliberately unsorted and repeated, since an object built directly keeps them as
  // given.
  const OwnedValue object = OwnedValue::object({{"z", OwnedValue::u64(1)}, {"a", OwnedValue()}, {"z", OwnedValue()}});
  auto view = object.as_value();
  ASSERT_TRUE(view.is_object());
  std::vector<std::string> keys;
  while (auto entry = view.as_object()->next()) keys.emplace_back(entry->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "z"})) << "stored order, duplicates kept";

  const OwnedValue array = OwnedValue::array({OwnedValue::i64(1), OwnedValue::i64(2)});
  auto elements = array.as_value();
  EXPECT_EQ(elements.as_array()->next()->as_value().as_i64(), 1);
  EXPECT_EQ(elements.as_array()->next()->as_value().as_i64(), 2);
  // The three calls share the one iterator inside the view, so this one finds the array used up.
  EXPECT_EQ(elements.as_array()->next(), nullptr);
}

}  // namespace
}  // namespace scrivel::schema::document
