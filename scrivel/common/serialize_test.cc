/*
 * Pins the byte layout of the binary serializer and checks that decoding reverses it. bytes_of
 * encodes a value and compares the announced size with the real one; round_trip decodes those
 * bytes through a cursor and requires that nothing is left over. expect_io_error runs a reader
 * over damaged bytes and compares the error's kind and text. One test swaps the slice and vector
 * for a one-byte-at-a-time source and a writer sink.
 */
#include "scrivel/common/serialize.h"

#include <gtest/gtest.h>

#include <limits>

namespace scrivel::common {
namespace {

using ByteVec = std::vector<std::uint8_t>;

template <typename T>
ByteVec bytes_of(const T& v) {
  ByteVec out;
  serialize(v, out);
  // num_bytes must predict exactly what serialize appends, so the layout and round-trip tests
  // check the size calculation as well.
  EXPECT_EQ(num_bytes(v), out.size());
  return out;
}

template <typename T>
T round_trip(const T& v) {
  const ByteVec out = bytes_of(v);
  Bytes in(out);
  T back = deserialize<T>(in);
  // A decoder that reads too little could still return the right value, but the next field would
  // then start at the wrong byte; the cursor must end empty.
  EXPECT_TRUE(in.empty());
  return back;
}

TEST(BinarySerializable, FixedWidthLayouts) {
  EXPECT_EQ(bytes_of(std::uint8_t{0xAB}), (ByteVec{0xAB}));
  EXPECT_EQ(bytes_of(std::uint16_t{0x0102}), (ByteVec{0x02, 0x01}));
  EXPECT_EQ(bytes_of(std::uint32_t{0x01020304}), (ByteVec{4, 3, 2, 1}));
  EXPECT_EQ(bytes_of(std::uint64_t{0x0102030405060708}), (ByteVec{8, 7, 6, 5, 4, 3, 2, 1}));
  // Two's complement: -2 is 0xFFFFFFFFFFFFFFFE, so the low byte FE comes first.
  EXPECT_EQ(bytes_of(std::int64_t{-2}), (ByteVec{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 1.0 has the IEEE 754 bit pattern 0x3FF0000000000000; stored low byte first, it ends in F0 3F.
  EXPECT_EQ(bytes_of(1.0), (ByteVec{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(bytes_of(true), (ByteVec{1}));
  EXPECT_EQ(bytes_of(false), (ByteVec{0}));
  // A pair is its two members back to back, with no header or padding.
  EXPECT_EQ(bytes_of(std::make_pair(1u, 2u)), (ByteVec{1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(bytes_of(static_cast<u128>(1) << 64).size(), 16u);
  // The length prefix is a VInt: 3 fits one byte, which is also the last one, so it is 3 | 0x80 =
  // 83.
  EXPECT_EQ(bytes_of(std::string("abc")), (ByteVec{0x83, 'a', 'b', 'c'}));
  EXPECT_EQ(bytes_of(std::string_view("abc")), (ByteVec{0x83, 'a', 'b', 'c'}));
  EXPECT_EQ(bytes_of(std::vector<std::uint32_t>{}), (ByteVec{0x80}));
  EXPECT_EQ(bytes_of(ByteVec{9, 8}), (ByteVec{0x82, 9, 8}));
}

TEST(BinarySerializable, RoundTrips) {
  EXPECT_EQ(round_trip(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(round_trip(-0.25), -0.25);
  // C3 A9 is one character in two bytes, so the length prefix has to count 6 bytes, not 5
  // characters.
  EXPECT_EQ(round_trip(std::string("h\xC3\xA9llo")), "h\xC3\xA9llo");
  // 300 is above 127 and needs a two-byte length prefix, so the list covers empty, one-byte-prefix
  // and two-byte-prefix strings.
  const std::vector<std::string> words = {"", "a", std::string(300, 'x')};
  EXPECT_EQ(round_trip(words), words);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{1, 2}, {0xFFFFFFFF, 0}};
  EXPECT_EQ(round_trip(pairs), pairs);
  EXPECT_EQ(round_trip(VInt{1ull << 40}).value, 1ull << 40);
}

// A reader that hands out one byte per call, to exercise the generic source path.
struct Trickle {
  Bytes data;
  // Returning 1 for a larger dst is a short read: a decoder of a wider field must call again until
  // it is filled. 0 means the input has ended.
  std::size_t read(std::span<std::uint8_t> dst) {
    if (data.empty() || dst.empty()) return 0;
    dst[0] = data[0];
    data = data.subspan(1);
    return 1;
  }
};

TEST(BinarySerializable, GenericSourceAndWriteSink) {
  ByteVec out;
  VecWriter writer(&out);
  // The sink is passed once by reference and once by pointer; both forms must append to the same
  // vector, in call order.
  serialize(std::vector<std::string>{"ab", "cde"}, writer);
  serialize(std::uint64_t{77}, &writer);
  Trickle in{Bytes(out)};
  EXPECT_EQ(deserialize<std::vector<std::string>>(in), (std::vector<std::string>{"ab", "cde"}));
  EXPECT_EQ(deserialize<std::uint64_t>(in), 77u);
  EXPECT_THROW(deserialize<std::uint8_t>(in), IoError);
}

// Catches IoError only, so an exception of another type escapes to the test framework and fails
// the test there.
void expect_io_error(const ByteVec& bytes, auto read, IoErrorKind kind, const char* message) {
  Bytes in(bytes);
  try {
    read(in);
    ADD_FAILURE() << "no error for " << message;
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(BinarySerializable, MalformedInput) {
  const char* eof = "failed to fill whole buffer";
  expect_io_error({1, 2, 3}, [](Bytes& in) { deserialize<std::uint32_t>(in); }, IoErrorKind::UnexpectedEof, eof);
  expect_io_error({}, [](Bytes& in) { deserialize<std::uint8_t>(in); }, IoErrorKind::UnexpectedEof, eof);
  // Only 0 and 1 are valid bool bytes; 2 must not be taken as true.
  expect_io_error({2}, [](Bytes& in) { deserialize<bool>(in); }, IoErrorKind::InvalidData,
                  "invalid bool value on deserialization, data corrupted");
  // C3 opens a two-byte character, but 28 is not a continuation byte.
  expect_io_error({0x82, 0xC3, 0x28}, [](Bytes& in) { deserialize<std::string>(in); }, IoErrorKind::InvalidData,
                  "stream did not contain valid UTF-8");
  // A surrogate and an over-long form are not UTF-8 either.
  expect_io_error({0x83, 0xED, 0xA0, 0x80}, [](Bytes& in) { deserialize<std::string>(in); },
                  IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  // C0 80 spells U+0000 in two bytes, where UTF-8 permits only the single byte 00.
  expect_io_error({0x82, 0xC0, 0x80}, [](Bytes& in) { deserialize<std::string>(in); }, IoErrorKind::InvalidData,
                  "stream did not contain valid UTF-8");
  // A huge element count with a few bytes behind it fails on truncation, not on allocation.
  expect_io_error({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 1, 0, 0, 0},
                  [](Bytes& in) { deserialize<std::vector<std::uint32_t>>(in); }, IoErrorKind::UnexpectedEof, eof);
  // Eight 7F groups give 56 one bits and the stop byte 81 adds bit 56, so the prefix claims 2^57 -
  // 1 elements while one byte follows.
  expect_io_error({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 1},
                  [](Bytes& in) { deserialize<ByteVec>(in); }, IoErrorKind::UnexpectedEof, eof);
  // A string whose length runs past the input is damage, not a shorter string.
  expect_io_error({0x7F, 0x7F, 0x81, 'h', 'i'}, [](Bytes& in) { deserialize<std::string>(in); },
                  IoErrorKind::UnexpectedEof, eof);
}

}  // namespace
}  // namespace scrivel::common
