/*
 * Pins the byte format of a block from its smallest parts upward: LEB128 numbers, key headers,
 * range values, then whole blocks. The writer test fixes one 13-byte block, and the reader tests
 * reuse those bytes, repeated, joined or damaged in one place, to check which keys come out or
 * which error is raised. The helper `read_all` drives DeltaReader and rebuilds the keys.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/sstable/delta.h"
#include "scrivel/sstable/vint.h"

namespace scrivel::sstable {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Leb128, EncodesAndDecodesTable) {
  // Seven bits go in each byte, lowest first, with the high bit set on all but the last. 300 is 2
  // * 128 + 44, so it becomes 0x2C | 0x80 = 0xAC, then 0x02. The largest value takes ten bytes,
  // the last holding one bit.
  const struct {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {~std::uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    vint::serialize_into_vec(c.value, &out);
    EXPECT_EQ(out, c.bytes) << c.value;
    const auto [used, value] = vint::deserialize_read(c.bytes);
    EXPECT_EQ(used, c.bytes.size());
    EXPECT_EQ(value, c.value);
  }
}

TEST(Leb128, ReadsWhatIsThereAndCheckedReadRefusesCutValues) {
  EXPECT_EQ(vint::deserialize_read({}), (std::pair<std::size_t, std::uint64_t>{0, 0}));
  const Bytes cut = {0xAC};
  // The high bit of 0xAC promises another byte; the unchecked read returns the 0x2C gathered so
  // far, while read_complete throws.
  EXPECT_EQ(vint::deserialize_read(cut), (std::pair<std::size_t, std::uint64_t>{1, 0x2C}));
  std::size_t pos = 0;
  EXPECT_THROW(vint::read_complete(cut, &pos), common::IoError);
  // Eleven continuation bytes exceed the ten that a 64-bit value can take, and no final byte
  // follows.
  const Bytes too_long(11, 0x80);
  pos = 0;
  EXPECT_THROW(vint::read_complete(too_long, &pos), common::IoError);
}

TEST(KeyHeader, ShortAndLongForms) {
  // Keep fills the low four bits and add the high four, so 15 and 15 give 0xFF. A 16 on either
  // side no longer fits and forces the long form.
  const struct {
    std::size_t keep, add;
    Bytes bytes;
  } cases[] = {
      {0, 1, {0x10}},
      {15, 15, {0xFF}},
      {16, 0, {0x01, 0x10, 0x00}},
      {0, 16, {0x01, 0x00, 0x10}},
      {300, 2, {0x01, 0xAC, 0x02, 0x02}},
  };
  for (const auto& c : cases) {
    Bytes out;
    encode_keep_add(c.keep, c.add, &out);
    EXPECT_EQ(out, c.bytes) << c.keep << " " << c.add;
  }
}

TEST(DeltaWriter, WritesTheGoldenBlock) {
  DeltaWriter<RangeValueWriter, Bytes> writer{Bytes{}};
  writer.encode_keep_add(0, 1);
  writer.write_suffix(Bytes{'a'});
  writer.write_value(ByteRange{0, 10});
  writer.encode_keep_add(1, 1);
  writer.write_suffix(Bytes{'b'});
  writer.write_value(ByteRange{10, 25});
  EXPECT_EQ(writer.flush_block(), (ByteRange{0, 13}));
  EXPECT_EQ(writer.flush_block(), std::nullopt);
  // Two adjoining ranges have three boundaries, hence 0x03, stored as start 0 and lengths 10 and
  // 15. The length field counts the flag and 8 content bytes, so 9, and the block spans 4 + 9 = 13
  // bytes.
  const Bytes expected = {0x09, 0, 0, 0, 0x00, 0x03, 0x00, 0x0A, 0x0F, 0x10, 'a', 0x11, 'b'};
  EXPECT_EQ(std::move(writer).finish(), expected);
}

TEST(RangeValueWriter, PanicsOnAGapBetweenRanges) {
  RangeValueWriter writer;
  writer.write(ByteRange{0, 10});
  // Neighbouring ranges share one stored boundary, so a range starting at 11 after an end of 10
  // has no encoding.
  EXPECT_THROW(writer.write(ByteRange{11, 12}), std::logic_error);
}

TEST(RangeValueSkipper, StepsOverWhatTheReaderDecodes) {
  const Bytes cases[] = {
      {0x00},                                  // no value
      {0x03, 0x00, 0x0A, 0x0F, 0x10, 'a'},     // the golden block's values, then keys
      {0x02, 0xAC, 0x02, 0x80, 0x80, 0x01},    // multi-byte boundaries
      {0x03, 0x00, 0x0A},                      // cut short
      {0x05, 0x00, 0x01},                      // more values than bytes
      {0x02, 0x00, 0x80, 0x80},                // a boundary without its last byte
      {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // 11-byte boundary
  };
  for (const auto& bytes : cases) {
    RangeValueReader reader;
    RangeValueSkipper skipper;
    std::size_t read = 0;
    bool reader_failed = false;
    try {
      read = reader.load(bytes);
    } catch (const common::IoError&) {
      reader_failed = true;
    }
    if (reader_failed) {
      EXPECT_THROW(skipper.load(bytes), common::IoError) << bytes.size();
      continue;
    }
    // DeltaReader moves past the values by the count that load returns; a skipper with another
    // count would make it take value bytes for key headers.
    EXPECT_EQ(skipper.load(bytes), read) << bytes.size();
    // DeltaReader refuses a key whose value is null, so both must agree on which indexes have one,
    // including indexes past the last range.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(skipper.value(i) != nullptr, reader.value(i) != nullptr);
  }
}

// Reads every key of `bytes` as (key, range) pairs.
std::vector<std::pair<std::string, ByteRange>> read_all(const Bytes& bytes) {
  DeltaReader<RangeValueReader> reader(bytes);
  std::vector<std::pair<std::string, ByteRange>> out;
  std::string key;
  while (reader.advance()) {
    // Cutting the old key to the shared prefix must come before appending: "a" cut to 1 byte plus
    // "b" gives "ab". A block's first key shares 0 bytes, which clears the string.
    key.resize(reader.common_prefix_len());
    key.append(reader.suffix().begin(), reader.suffix().end());
    out.emplace_back(key, reader.value());
  }
  return out;
}

TEST(DeltaReader, ReadsBlocksUntilTheEndMarkerOrALengthOfOne) {
  const Bytes block = {0x09, 0, 0, 0, 0x00, 0x03, 0x00, 0x0A, 0x0F, 0x10, 'a', 0x11, 'b'};
  const std::vector<std::pair<std::string, ByteRange>> two = {{"a", {0, 10}}, {"ab", {10, 25}}};
  const std::vector<std::pair<std::string, ByteRange>> four = {
      {"a", {0, 10}}, {"ab", {10, 25}}, {"a", {0, 10}}, {"ab", {10, 25}}};
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes flag2 = block;
  flag2[4] = 2;  // any flag but 1 reads as uncompressed
  EXPECT_EQ(read_all(block), two);
  // The block after the end marker is intact, yet must stay unread.
  EXPECT_EQ(read_all(concat({block, {0, 0, 0, 0}, block})), two);
  EXPECT_EQ(read_all(concat({block, {1, 0, 0, 0, 0}, block})), two);
  EXPECT_EQ(read_all(concat({block, flag2})), four);
  EXPECT_TRUE(read_all({}).empty());
}

TEST(DeltaReader, RefusesDamagedBlocksWithTheirMessages) {
  const Bytes block = {0x09, 0, 0, 0, 0x00, 0x03, 0x00, 0x0A, 0x0F, 0x10, 'a', 0x11, 'b'};
  auto expect_error = [](Bytes bytes, common::IoErrorKind kind, const std::string& message) {
    try {
      read_all(bytes);
      ADD_FAILURE() << "no error for " << message;
    } catch (const common::IoError& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.message(), message);
    }
  };
  expect_error({0x09, 0, 0}, common::IoErrorKind::UnexpectedEof, "failed to read block_len");
  // The length still says 9 but only 8 bytes follow it.
  expect_error(Bytes(block.begin(), block.end() - 1), common::IoErrorKind::UnexpectedEof,
               "failed to read block content");
  Bytes zstd = block;
  zstd[4] = 1;
  expect_error(zstd, common::IoErrorKind::Unsupported, "zstd-compression feature is not enabled");
  Bytes long_suffix = block;
  long_suffix[11] = 0x31;  // 'ab' claims three suffix bytes, one is there
  expect_error(long_suffix, common::IoErrorKind::InvalidData, "SSTable key runs past the end of its block");
  Bytes long_keep = block;
  long_keep[9] = 0x12;  // the block's first key keeps two bytes of nothing
  expect_error(long_keep, common::IoErrorKind::InvalidData, "SSTable key keeps more bytes than the previous key has");
  Bytes many_values = block;
  many_values[5] = 0x7F;  // 126 ranges in a 12-byte block
  expect_error(many_values, common::IoErrorKind::InvalidData, "SSTable block claims more values than it holds");
  Bytes few_values = block;
  few_values[5] = 0x02;  // one range for two keys; the second key's bytes are read as values
  // Values now end after 0x0A, so 0x0F is taken as a key header that keeps 15 bytes although no
  // key precedes it.
  EXPECT_THROW(read_all(few_values), common::IoError);
}

}  // namespace
}  // namespace scrivel::sstable
