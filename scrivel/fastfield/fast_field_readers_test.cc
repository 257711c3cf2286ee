/*
 * Checks name resolution and column opening against a small columnar file built in memory.
 * test_file records the columns, test_schema declares the fields, and open_test_file joins the two
 * for the first four tests. File and schema are made separately, so a name can resolve with no
 * column behind it, as "title" does. The last test flips a byte at the end of the file, then
 * assembles another file by hand whose directory is sound but whose column data is not.
 */
#include "scrivel/fastfield/fast_field_readers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scrivel/columnar/columnar_writer.h"
#include "scrivel/common/debug_text.h"
#include "scrivel/error/error.h"
#include "scrivel/sstable/writer.h"
#include "src/base/endian.h"

namespace scrivel::fastfield::fast_field_readers_test {
namespace {

using columnar::ColumnType;
using error::ErrorKind;
using error::ScrivelError;
using schema::FieldEntry;
using schema::FieldType;
using Buf = std::vector<std::uint8_t>;

// Views the characters without copying them, so the string must outlive the use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The flag decides what an escaped dot becomes in the column name: "attrs" (false) keeps it as a
// dot, "dots" (true) turns it into 0x01.
schema::JsonObjectOptions fast_json(bool expand_dots) {
  schema::JsonObjectOptions o;
  o.set_fast_options(schema::FastFieldTextOptions::is_enabled(true))
      .set_expand_dots_enabled(expand_dots);
  return o;
}

// "price", "body" and "slowjson" are left without fast options on purpose; they feed the error
// cases. "cat" sets none either, yet counts as fast because it is a facet.
schema::Schema test_schema() {
  schema::SchemaBuilder builder;
  builder.add_field(FieldEntry("price", FieldType::u64(schema::NumericOptions())));
  builder.add_field(
      FieldEntry("count", FieldType::u64(std::move(schema::NumericOptions().set_fast()))));
  builder.add_field(FieldEntry("cat", FieldType::facet(schema::FacetOptions())));
  builder.add_field(FieldEntry("attrs", FieldType::json_object(fast_json(false))));
  builder.add_field(FieldEntry("dots", FieldType::json_object(fast_json(true))));
  builder.add_field(FieldEntry("slowjson", FieldType::json_object(schema::JsonObjectOptions())));
  builder.add_text_field("title", schema::TextOptions().set_fast());
  builder.add_text_field("body", schema::TextOptions());
  builder.add_field(
      FieldEntry("blob", FieldType::bytes(std::move(schema::BytesOptions().set_fast()))));
  builder.add_field(
      FieldEntry("ip", FieldType::ip_addr(std::move(schema::IpAddrOptions().set_fast()))));
  return builder.build();
}

// Two rows: columns "count" (U64), "cat" (Str), "blob" (Bytes), "ip"
// (IpAddr), and under attrs.mixed one column each of I64, Str and Bool.
Buf test_file() {
  columnar::ColumnarWriter w;
  w.record_column_type(bytes_of("count"), ColumnType::U64, false);
  w.record_numerical(0, bytes_of("count"), columnar::NumericalValue::from_u64(7));
  // The length 2 is needed: the text starts with a zero byte, and a plain literal would end there
  // and give an empty string.
  w.record_str(0, bytes_of("cat"), std::string("\0a", 2));
  w.record_bytes(0, bytes_of("blob"), bytes_of("xyz"));
  w.record_ip_addr(0, bytes_of("ip"),
                   columnar::Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}});
  // Three columns will share this name and differ in type. Row 0 gets the number; row 1 gets the
  // string and the bool.
  const std::string mixed = "attrs\x01mixed";
  w.record_numerical(0, bytes_of(mixed), columnar::NumericalValue::from_i64(-3));
  w.record_str(1, bytes_of(mixed), "red");
  w.record_bool(1, bytes_of(mixed), true);
  Buf out;
  common::VecWriter sink(&out);
  w.serialize(2, &sink);
  return out;
}

FastFieldReaders open_test_file() {
  return FastFieldReaders::open(common::FileSlice::from_vec(test_file()), test_schema());
}

TEST(FastFieldReaders, ResolvesNamesToColumnNames) {
  const FastFieldReaders readers = open_test_file();
  // Resolution looks at the schema alone: "title" and "attrs.color" have a column name although
  // the file holds no such column. The literals are split after \x01 because a hex escape swallows
  // following hex digits, and "c", "a" and "b" are hex digits.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"count", "count"},
      {"cat", "cat"},  // facets are fast whatever their options
      {"title", "title"},
      {"attrs", "attrs"},
      {"attrs.color",
       "attrs\x01"
       "color"},
      {"attrs.a.b",
       "attrs\x01"
       "a\x01"
       "b"},
      {"attrs.a\\.b",
       "attrs\x01"
       "a.b"},
      {"dots.a\\.b",
       "dots\x01"
       "a\x01"
       "b"},
      {"title.x", std::nullopt},  // a path on a field that is not a JSON object
      {"count.x", std::nullopt},
      {"nosuch", std::nullopt},
      {"nosuch.x", std::nullopt},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(readers.resolve_field(name), expected) << name;
}

TEST(FastFieldReaders, FieldsThatAreNotFastAreAnError) {
  const FastFieldReaders readers = open_test_file();
  // A path does not hide the check on its field: "slowjson.a" fails like "slowjson", and the
  // message quotes the whole name as given, path included.
  for (const std::string name : {"price", "body", "slowjson", "slowjson.a"}) {
    try {
      readers.resolve_field(name);
      ADD_FAILURE() << name;
    } catch (const ScrivelError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(e.text(),
                "Field " + common::debug_quoted(name) + " is not configured as fast field");
    }
  }
  // The typed getters resolve the name first, so the error comes through them instead of turning
  // into an empty result.
  EXPECT_THROW(readers.column_opt<std::uint64_t>("price"), ScrivelError);
}

TEST(FastFieldReaders, TypedGettersOpenOnlyTheirType) {
  const FastFieldReaders readers = open_test_file();
  EXPECT_EQ(readers.column_opt<std::uint64_t>("count").value().values_for_doc(0),
            (std::vector<std::uint64_t>{7}));
  // The type must match exactly. The stored 7 would fit an int64, but a U64 column is not
  // converted.
  EXPECT_FALSE(readers.column_opt<std::int64_t>("count"));
  EXPECT_EQ(readers.str("cat").value().values_for_doc(0),
            (std::vector<std::string>{std::string("\0a", 2)}));
  EXPECT_FALSE(readers.str("blob"));
  EXPECT_EQ(readers.bytes("blob").value().values_for_doc(0),
            (std::vector<Buf>{Buf{'x', 'y', 'z'}}));
  EXPECT_FALSE(readers.bytes("cat"));
  EXPECT_EQ(readers.column_opt<columnar::Ipv6Addr>("ip").value().first(0)->octets[12], 10);
  // One name serves three getters here; the requested type picks the column.
  EXPECT_EQ(readers.column_opt<std::int64_t>("attrs.mixed").value().first(0), -3);
  EXPECT_EQ(readers.column_opt<bool>("attrs.mixed").value().first(1), true);
  EXPECT_EQ(readers.str("attrs.mixed").value().values_for_doc(1),
            (std::vector<std::string>{"red"}));
  EXPECT_FALSE(readers.column_opt<double>("attrs.mixed"));
  // The path resolves, but no column was written for it, which gives the same empty result as an
  // unknown field.
  EXPECT_FALSE(readers.column_opt<std::uint64_t>("attrs.other"));
  EXPECT_FALSE(readers.dynamic_column_handle("nosuch", ColumnType::U64));
  EXPECT_EQ(readers.dynamic_column_handle("attrs.mixed", ColumnType::Str)->column_type(),
            ColumnType::Str);
}

// The cases show the order of type codes: I64 comes before Str, and Str before Bool. {Bool, Str}
// yields Str although Bool is listed first, so the order within the list has no effect.
TEST(FastFieldReaders, LenientU64PicksTheLowestAllowedType) {
  const FastFieldReaders readers = open_test_file();
  struct Case {
    // No list and an empty list differ: the first admits each type, the second admits none.
    std::optional<std::vector<ColumnType>> allowed;
    std::optional<ColumnType> expected;
  };
  const Case cases[] = {
      {std::nullopt, ColumnType::I64},
      {std::vector{ColumnType::Bool}, ColumnType::Bool},
      {std::vector{ColumnType::Bool, ColumnType::Str}, ColumnType::Str},
      {std::vector{ColumnType::F64}, std::nullopt},
      {std::vector<ColumnType>{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const ColumnType>> allowed;
    // The span points into the case's own vector, which lives until the loop is over.
    if (c.allowed) allowed = std::span<const ColumnType>(*c.allowed);
    const auto got = readers.u64_lenient_for_type(allowed, "attrs.mixed");
    // Must be an ASSERT: the expected type is dereferenced below once a column was found.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->second, *c.expected);
    }
  }
  const auto i64 = readers.u64_lenient_for_type(std::nullopt, "attrs.mixed");
  // The values are codes, not numbers: -3 comes back as i64_to_u64(-3) and has to be mapped back
  // by whoever wants the signed value.
  EXPECT_EQ(i64->first.values_for_doc(0), (std::vector<std::uint64_t>{common::i64_to_u64(-3)}));
  EXPECT_FALSE(readers.u64_lenient_for_type(std::nullopt, "title.x"));
}

TEST(FastFieldReaders, DamagedFilesAndColumnsAreIoErrors) {
  Buf file = test_file();
  // The last byte belongs to the magic, so a single flipped bit makes open itself throw, as a bare
  // common::IoError.
  file.back() ^= 1;  // the magic
  EXPECT_THROW(FastFieldReaders::open(common::FileSlice::from_vec(file), test_schema()),
               common::IoError);

  // A directory entry over three bytes that are no column.
  Buf data(3, 0xAB);
  sstable::Writer<sstable::RangeSSTable, Buf> dir(Buf{});
  // A directory key is the column name, a zero byte and the type code; its value is the byte range
  // of the column's data, here bytes 0 to 3.
  Buf key(bytes_of("count").begin(), bytes_of("count").end());
  key.push_back(0);
  key.push_back(columnar::to_code(ColumnType::U64));
  dir.insert(key, common::ByteRange{0, 3});
  const Buf directory = std::move(dir).finish();
  // The order is fixed: column data, directory, directory size as a little-endian u64, two u32
  // values, then the magic. The size lets a reader find the directory from the end of the file.
  data.insert(data.end(), directory.begin(), directory.end());
  ruvonex::base::append_le(&data, static_cast<std::uint64_t>(directory.size()));
  ruvonex::base::append_le(&data, std::uint32_t{1});
  ruvonex::base::append_le(&data, std::uint32_t{2});
  data.insert(data.end(), std::begin(columnar::MAGIC_BYTES), std::end(columnar::MAGIC_BYTES));
  // This open succeeds, since the directory and what follows it are well formed and the column's
  // bytes are not looked at yet.
  const FastFieldReaders readers =
      FastFieldReaders::open(common::FileSlice::from_vec(data), test_schema());
  ASSERT_TRUE(readers.dynamic_column_handle("count", ColumnType::U64));
  // Both ways of opening the column must report the damage as a ScrivelError that wraps the I/O
  // error, unlike open, which lets common::IoError through.
  for (const auto& open : std::vector<std::function<void()>>{
           [&] { readers.column_opt<std::uint64_t>("count"); },
           [&] { readers.u64_lenient_for_type(std::nullopt, "count"); },
       }) {
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const ScrivelError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::IoError);
      // Checked with ASSERT because the next line dereferences it.
      ASSERT_TRUE(e.io());
      EXPECT_EQ(e.io()->kind(), common::IoErrorKind::InvalidData);
    }
  }
}

}  // namespace
}  // namespace scrivel::fastfield::fast_field_readers_test
