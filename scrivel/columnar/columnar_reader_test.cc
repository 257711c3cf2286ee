/*
 * Pins the file format and the lookup rules of ColumnarReader. Some files are built by hand:
 * file_with_keys lays filler bytes, a directory and a footer around raw keys, which allows
 * malformed keys. Others start from the serializer's empty file and change single bytes. The
 * filler is not a real column, so the tests inspect handles and never open them.
 */
#include "scrivel/columnar/columnar_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/columnar/columnar_serializer.h"
#include "scrivel/columnar/columnar_testing.h"
#include "src/base/endian.h"

namespace scrivel::columnar {
namespace {

// A file whose directory holds the given raw keys, each over `body` bytes.
Buf file_with_keys(const std::vector<Buf>& keys, std::uint32_t num_docs, std::size_t body = 3) {
  // Keys must come in increasing order, as the directory writer takes them. With body 3, two keys
  // get the ranges 0..3 and 3..6.
  Buf data;
  sstable::Writer<sstable::RangeSSTable, Buf> dir(Buf{});
  for (const Buf& key : keys) {
    const std::uint64_t start = data.size();
    data.insert(data.end(), body, 0xAB);
    dir.insert(key, common::ByteRange{start, data.size()});
  }
  const Buf directory = std::move(dir).finish();
  Buf file = data;
  file.insert(file.end(), directory.begin(), directory.end());
  ruvonex::base::append_le(&file, static_cast<std::uint64_t>(directory.size()));
  ruvonex::base::append_le(&file, num_docs);
  ruvonex::base::append_le(&file, std::uint32_t{2});
  file.insert(file.end(), std::begin(MAGIC_BYTES), std::end(MAGIC_BYTES));
  return file;
}

Buf key(std::string_view name, std::uint8_t code) {
  Buf k(name.begin(), name.end());
  k.push_back(0);
  k.push_back(code);
  return k;
}

ColumnarReader open_bytes(Buf file) { return ColumnarReader::open(common::FileSlice::from_vec(std::move(file))); }

void expect_invalid(Buf file, const std::string& message = "") {
  expect_open_error({std::move(file), IoErrorKind::InvalidData, message},
                    [](const Buf& bytes) { open_bytes(bytes); });
}

TEST(ColumnarFile, EmptyFileIsFiftyTwoGoldenBytes) {
  for (const std::uint32_t n : {0u, 5u, 100u, 0xFFFFFFFFu}) {
    Buf out;
    common::VecWriter sink(&out);
    ColumnarSerializer(&sink).finalize(n);
    // The first 32 bytes are the directory of a file without columns, and 0x20 is that length as a
    // little-endian u64. Row count, version and magic add the last 12 of the 52 bytes.
    Buf expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 3, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0};
    ruvonex::base::append_le(&expected, n);
    expected.insert(expected.end(), {2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42});
    ASSERT_EQ(out, expected) << n;

    const ColumnarReader reader = open_bytes(out);
    EXPECT_EQ(reader.num_docs(), n);
    EXPECT_EQ(reader.format_version(), Version::V2);
    EXPECT_TRUE(reader.read_columns("anything").empty());
    EXPECT_TRUE(reader.read_columns("").empty());
    EXPECT_TRUE(reader.iter_columns().empty());
  }
}

TEST(ColumnarFile, FooterChecks) {
  Buf good;
  common::VecWriter sink(&good);
  ColumnarSerializer(&sink).finalize(7);

  struct Case {
    const char* what;
    std::size_t offset;  // byte of the footer to change, from its start
    std::uint8_t value;
    bool opens;
  };
  // Offset 12 is the low byte of the version; 16 and 19 are the first and last magic bytes.
  const Case cases[] = {
      {"version 1", 12, 1, true},   {"version 0", 12, 0, false}, {"version 3", 12, 3, false},
      {"magic 0", 16, 0x03, false}, {"magic 3", 19, 0x43, false},
  };
  for (const Case& c : cases) {
    Buf file = good;
    file[file.size() - FOOTER_LEN + c.offset] = c.value;
    if (c.opens) {
      EXPECT_EQ(open_bytes(file).format_version(), Version::V1) << c.what;
    } else {
      expect_invalid(file, "Invalid data");
    }
  }
  // Keeps the tail of the file, so from four bytes up the magic is intact and the length check
  // alone must refuse it.
  for (std::size_t len = 0; len < FOOTER_LEN; ++len) expect_invalid(Buf(good.end() - len, good.end()));
  // A directory length beyond the file.
  Buf long_dir = good;
  // Byte 32 is the low byte of the directory length; 33 is one more than the 32 bytes before the
  // footer.
  long_dir[32] = 33;
  expect_invalid(long_dir);
  // Damaged directory bytes.
  Buf bad_dir = good;
  bad_dir[28] = 9;
  EXPECT_THROW(open_bytes(bad_dir), IoError);
}

TEST(ColumnarFile, ReadColumnsByName) {
  const Buf file = file_with_keys({key("a", 0), key("a", 4), key("ab", 0), key("b", 5)}, 10);
  const ColumnarReader reader = open_bytes(file);

  // Type codes 0 and 4 under one name give two handles in code order. "ab" shares the first letter
  // but not the separator, so it stays out.
  const auto a = reader.read_columns("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].column_type(), ColumnType::I64);
  EXPECT_EQ(a[1].column_type(), ColumnType::Str);
  EXPECT_EQ(a[0].file_slice().range(), (common::ByteRange{0, 3}));
  EXPECT_EQ(a[1].file_slice().range(), (common::ByteRange{3, 6}));
  EXPECT_EQ(reader.read_columns("ab").size(), 1u);
  EXPECT_TRUE(reader.read_columns("c").empty());

  const auto all = reader.iter_columns();
  ASSERT_EQ(all.size(), 4u);
  const std::vector<std::string> names = {all[0].first, all[1].first, all[2].first, all[3].first};
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "ab", "b"}));
  EXPECT_EQ(all[3].second.column_type(), ColumnType::Bool);
}

TEST(ColumnarFile, BadKeys) {
  // 0xFF cannot occur in UTF-8 and comes back as U+FFFD (EF BF BD). The trailing 0 and 1 are
  // separator and type code, which the name drops.
  const ColumnarReader reader = open_bytes(file_with_keys({Buf{'x', 0xFF, 'y', 0, 1}}, 1));
  EXPECT_EQ(reader.iter_columns()[0].first, "x\xEF\xBF\xBDy");

  struct Case {
    Buf key;
    std::string message;  // empty: any
  };
  const Case cases[] = {
      {key("a", 8), "Unknown column code `8`"},
      {key("a", 200), "Unknown column code `200`"},
      {Buf{7}, ""},
  };
  for (const Case& c : cases) {
    // Opening succeeds because the type code and key length are examined only on listing, so this
    // stands outside the try.
    const ColumnarReader r = open_bytes(file_with_keys({c.key}, 1));
    try {
      r.iter_columns();
      FAIL() << "accepted";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST(ColumnarFile, RangeBeyondColumnDataIsRefused) {
  // Shift the data area: drop the first data byte and pretend the directory
  // is unchanged, so its last range reaches past the data.
  Buf file = file_with_keys({key("a", 1)}, 1);
  // The range is still 0..3 but two data bytes remain. The directory is located from the file's
  // end, so the shift does not disturb it.
  file.erase(file.begin());
  EXPECT_THROW(open_bytes(file).read_columns("a"), IoError);
}

}  // namespace
}  // namespace scrivel::columnar
