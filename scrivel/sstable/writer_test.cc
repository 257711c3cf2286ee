#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scrivel/sstable/delta.h"
#include "scrivel/sstable/writer.h"
#include "src/base/bytes.h"
#include "src/base/endian.h"

namespace scrivel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ruvonex::base::load_le;

using ruvonex::base::bytes_of;

struct Footer {
  std::uint64_t fst_length, index_offset, num_terms;
  std::uint32_t version;
};

Footer footer(const Bytes& table) {
  const std::uint8_t* end = table.data() + table.size();
  return Footer{load_le<std::uint64_t>(end - 28), load_le<std::uint64_t>(end - 20), load_le<std::uint64_t>(end - 12),
                load_le<std::uint32_t>(end - 4)};
}

TEST(Writer, WritesTheGolden45ByteTable) {
  Writer<RangeSSTable, Bytes> writer{Bytes{}};
  writer.insert(bytes_of("a"), ByteRange{0, 10});
  writer.insert(bytes_of("ab"), ByteRange{10, 25});
  const Bytes table = std::move(writer).finish();
  const Bytes expected = {
      0x09, 0, 0, 0, 0x00, 0x03, 0x00, 0x0A, 0x0F, 0x10, 'a', 0x11, 'b',  // the block
      0, 0, 0, 0,                                                      // end marker
      0, 0, 0, 0, 0, 0, 0, 0,                                          // FST length
      17, 0, 0, 0, 0, 0, 0, 0,                                         // index offset
      2, 0, 0, 0, 0, 0, 0, 0,                                          // number of keys
      3, 0, 0, 0,                                                      // version
  };
  EXPECT_EQ(table, expected);
}

TEST(Writer, WritesThroughABorrowedSinkWithOffsetsOfItsOwn) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("key" + std::to_string(10000 + i));
  Writer<VoidSSTable, Bytes> alone{Bytes{}};
  for (const auto& k : keys) alone.insert(bytes_of(k), VoidValue{});
  const Bytes expected = std::move(alone).finish();

  // A table written after 100 bytes of something else, through the caller's
  // counting writer: its offsets still count from its own first byte.
  common::CountingWriter<Bytes> outer{Bytes(100, 7)};
  Writer<VoidSSTable, common::CountingWriter<Bytes>*> borrowed{&outer};
  for (const auto& k : keys) borrowed.insert(bytes_of(k), VoidValue{});
  EXPECT_EQ(std::move(borrowed).finish(), &outer);
  EXPECT_EQ(outer.written_bytes(), expected.size());
  const Bytes all = std::move(outer).finish();
  EXPECT_EQ(Bytes(all.begin() + 100, all.end()), expected);
}

TEST(Writer, AnEmptyTableIs32Bytes) {
  const Bytes table = Writer<VoidSSTable, Bytes>{Bytes{}}.finish();
  const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(table, expected);
}

// Number of blocks of a table and the number of keys in each.
std::vector<std::size_t> keys_per_block(const Bytes& table) {
  const Footer f = footer(table);
  std::vector<std::size_t> out;
  std::span<const std::uint8_t> rest(table.data(), f.index_offset);
  while (true) {
    BlockReader one(rest);
    if (!one.read_block()) break;
    const std::uint32_t len = load_le<std::uint32_t>(rest.data());
    DeltaReader<VoidValueReader> reader(rest.first(4 + len));
    std::size_t n = 0;
    while (reader.advance()) ++n;
    out.push_back(n);
    rest = rest.subspan(4 + len);
  }
  return out;
}

// Keys whose first bytes all differ, so every entry keeps nothing: key i is
// the byte i + 1 followed by lengths[i] bytes 'x'.
Bytes table_of_lengths(const std::vector<std::size_t>& lengths) {
  Writer<VoidSSTable, Bytes> writer{Bytes{}};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    Bytes key(1 + lengths[i], 'x');
    key[0] = static_cast<std::uint8_t>(i + 1);
    writer.insert(key, VoidValue{});
  }
  return std::move(writer).finish();
}

TEST(Writer, FlushesOnlyAboveTheThreshold) {
  // 250 entries of 16 bytes fill a block to exactly 4000 bytes: no flush.
  std::vector<std::size_t> lengths(250, 14);
  Bytes table = table_of_lengths(lengths);
  EXPECT_EQ(keys_per_block(table), (std::vector<std::size_t>{250}));
  EXPECT_EQ(footer(table).fst_length, 0u);
  // The next entry crosses it: that key ends the block, the one after opens
  // the next block (stored whole, which the reader checks).
  lengths.insert(lengths.end(), {0, 1, 0});
  table = table_of_lengths(lengths);
  EXPECT_EQ(keys_per_block(table), (std::vector<std::size_t>{251, 2}));
  const Footer f = footer(table);
  EXPECT_GT(f.fst_length, 0u);
  EXPECT_EQ(f.num_terms, 253u);
  EXPECT_EQ(f.version, 3u);
}

TEST(Writer, TakesAnEmptyFirstKeyAndRefusesKeysOutOfOrder) {
  {
    Writer<VoidSSTable, Bytes> writer{Bytes{}};
    writer.insert({}, VoidValue{});
    writer.insert(bytes_of("a"), VoidValue{});
    const Bytes table = std::move(writer).finish();
    EXPECT_EQ(table[5], 0x00);  // the empty key: header 0, no suffix
    EXPECT_EQ(footer(table).num_terms, 2u);
  }
  const struct {
    std::vector<std::string> keys;
    std::string message;
  } cases[] = {
      {{"", ""}, R"(Keys should be increasing. ("" > ""))"},
      {{"b", "a"}, R"(Keys should be increasing. ("b" > "a"))"},
      {{"ab", "a"}, R"(Keys should be increasing. ("ab" > "a"))"},
      {{"a", "a"}, R"(Keys should be increasing. ("a" > "a"))"},
      {{"a\xFF", "a\xFE"}, "Keys should be increasing. (\"a\xEF\xBF\xBD\" > \"a\xEF\xBF\xBD\")"},
  };
  for (const auto& c : cases) {
    Writer<VoidSSTable, Bytes> writer{Bytes{}};
    writer.insert(bytes_of(c.keys[0]), VoidValue{});
    try {
      writer.insert(bytes_of(c.keys[1]), VoidValue{});
      ADD_FAILURE() << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Writer, RefusesTheFirstKeyOfABlockOutOfOrder) {
  std::vector<std::size_t> lengths(251, 14);
  Writer<VoidSSTable, Bytes> writer{Bytes{}};
  Bytes key;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    key.assign(1 + lengths[i], 'x');
    key[0] = static_cast<std::uint8_t>(i + 1);
    writer.insert(key, VoidValue{});
  }
  try {
    writer.insert(key, VoidValue{});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "assertion failed: &left[..] < right");
  }
}

}  // namespace
}  // namespace scrivel::sstable
