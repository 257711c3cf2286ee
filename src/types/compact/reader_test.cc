/*
 * Feeds the reader hand-written malformed bytes and every proper prefix of a valid record, and
 * compares the message of the DecodeError it throws. Both tests go through error_of, which turns a
 * read into a string so that success and failure are checked alike. The truncation test builds its
 * record with Writer, so it also needs the two classes to agree on the encoding.
 */
#include "src/types/compact/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/types/compact/writer.h"

namespace ruvonex::types::compact {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Only DecodeError is caught, so another exception type fails the test by escaping. Bytes left
// unread are not reported.
std::string error_of(const Bytes& input, const std::function<void(Reader&)>& read) {
  Reader r(input);
  try {
    read(r);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

TEST(CompactReader, RejectsMalformedInput) {
  // The over-range rows break the limit on the last byte: the fifth byte of a u32 starts at bit
  // 28, so 0x10 would set bit 32, and the third byte of a u16 starts at bit 14, so 0x04 would set
  // bit 16.
  const struct {
    const char* name;
    Bytes input;
    std::function<void(Reader&)> read;
    std::string error;
  } cases[] = {
      {"empty u8", {}, [](Reader& r) { r.u8(); }, END_OF_BUFFER},
      {"varint without end", {0x80, 0x80}, [](Reader& r) { r.varint_u64(); }, END_OF_BUFFER},
      {"u32 of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       [](Reader& r) { r.varint_u32(); }, BAD_VARINT},
      {"u32 above 2^32", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, [](Reader& r) { r.varint_u32(); },
       BAD_VARINT},
      {"u16 above 2^16", {0xFF, 0xFF, 0x04}, [](Reader& r) { r.varint_u16(); }, BAD_VARINT},
      {"u64 of eleven bytes", Bytes(10, 0x80), [](Reader& r) { r.varint_u64(); }, BAD_VARINT},
      {"u64 above 2^64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       [](Reader& r) { r.varint_u64(); }, BAD_VARINT},
      {"option tag 2", {0x02}, [](Reader& r) { r.option_tag(); }, BAD_OPTION_TAG},
      {"bool 7", {0x07}, [](Reader& r) { r.boolean(); }, BAD_BOOL},
      {"string longer than input", {0x05, 'a', 'b'}, [](Reader& r) { r.string(); },
       END_OF_BUFFER},
      {"string not utf-8", {0x02, 0xC3, 0x28}, [](Reader& r) { r.string(); }, INVALID_UTF8},
      {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, [](Reader& r) { r.count(1); },
       END_OF_BUFFER},
      {"count times element size", {0x03, 0, 0, 0, 0, 0}, [](Reader& r) { r.count(2); },
       END_OF_BUFFER},
      {"truncated f64", {1, 2, 3, 4, 5, 6, 7}, [](Reader& r) { r.f64(); }, END_OF_BUFFER},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input, c.read), c.error) << c.name;

  EXPECT_NE(error_of({0x08}, [](Reader& r) { r.enum_index(8); }), "");
  EXPECT_EQ(error_of({0x07}, [](Reader& r) { r.enum_index(8); }), "");
  // Three elements of two bytes need six, exactly what remains here; the table's row has five and
  // fails.
  EXPECT_EQ(error_of({0x03, 0, 0, 0, 0, 0, 0}, [](Reader& r) { r.count(2); }), "");
}

TEST(CompactReader, EveryTruncationOfARecordFailsCleanly) {
  Bytes full;
  Writer w(&full);
  w.put_string("identifier");
  // Takes three bytes, so some prefixes end inside the varint.
  w.put_varint(1u << 20);
  w.put_option_tag(true);
  w.put_f64(3.0);
  w.put_count(2);
  w.put_string("a");
  w.put_string("b");
  // Must read in the order written above, as the encoding has no field markers.
  auto read_all = [](Reader& r) {
    r.string();
    r.varint_u32();
    if (r.option_tag()) r.f64();
    const std::size_t n = r.count(1);
    for (std::size_t i = 0; i < n; ++i) r.string();
  };
  EXPECT_EQ(error_of(full, read_all), "");
  // Stops before the full length, which decodes without error.
  for (std::size_t len = 0; len < full.size(); ++len) {
    EXPECT_EQ(error_of(Bytes(full.begin(), full.begin() + len), read_all), END_OF_BUFFER)
        << len;
  }
}

}  // namespace
}  // namespace ruvonex::types::compact
