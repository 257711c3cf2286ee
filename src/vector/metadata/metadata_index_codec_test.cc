/*
 * Pins down the bytes that to_bytes writes and from_bytes reads: a field count, then for each
 * field a length-prefixed name, a kind byte and that kind's terms, bitmaps or keys. Some tests go
 * through both directions and compare the decoded index, others read the written bytes at computed
 * offsets, and the last feeds hand-made broken input and compares the exact error text. Integers
 * and doubles are copied straight out of the buffer, so these checks expect the stored
 * little-endian order to be the host's own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/types/portable_bitmap.h"
#include "src/vector/metadata/metadata_index.h"

namespace ruvonex::vector::metadata {
namespace {

using types::JsonValue;

types::RoaringBitmap slots(std::initializer_list<std::uint32_t> values) {
  types::RoaringBitmap out;
  for (std::uint32_t v : values) out.add(v);
  return out;
}

// Gives the message of a std::runtime_error, or "no error" when decoding succeeds, so a blob that
// is wrongly accepted shows up as a plain string mismatch. An exception of another type is not
// caught and fails the calling test.
std::string error_of(std::span<const std::uint8_t> bytes) {
  try {
    MetadataIndex::from_bytes(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(MetadataIndexCodec, EmptyIndexIsFourZeroBytes) {
  const std::vector<std::uint8_t> bytes = MetadataIndex().to_bytes();
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(MetadataIndex::from_bytes(bytes).fields().empty());
}

TEST(MetadataIndexCodec, EveryKindRoundTrips) {
  MetadataIndex index;
  index.index_json(0, JsonValue::parse(R"({"color":"red","ok":true,"n":7})"));
  index.index_json(1, JsonValue::parse(R"({"color":"blue","ok":false,"n":-1.5})"));
  index.index_json(2, JsonValue::parse(R"({"color":"red","n":0})"));
  const MetadataIndex back = MetadataIndex::from_bytes(index.to_bytes());
  // Comparing sizes rather than bytes leaves open the order in which the two indexes write their
  // terms.
  EXPECT_EQ(back.to_bytes().size(), index.to_bytes().size());

  const auto& keyword = std::get<KeywordIndex>(*back.field("color"));
  EXPECT_EQ(keyword.terms.at("red"), slots({0, 2}));
  EXPECT_EQ(keyword.terms.at("blue"), slots({1}));
  const auto& boolean = std::get<BooleanIndex>(*back.field("ok"));
  EXPECT_EQ(boolean.true_docs, slots({0}));
  EXPECT_EQ(boolean.false_docs, slots({1}));
  const auto& numeric = std::get<NumericIndex>(*back.field("n"));
  std::vector<double> keys;
  for (const auto& [key, slots] : numeric.entries) keys.push_back(key);
  // The keys went in as 7, -1.5, 0, so this also shows that iteration follows numeric order and
  // not insertion order.
  EXPECT_EQ(keys, (std::vector<double>{-1.5, 0, 7}));
}

TEST(MetadataIndexCodec, NumericKeysAreWrittenInAscendingOrder) {
  MetadataIndex index;
  index.index_json(0, JsonValue::parse(R"({"n":7})"));
  index.index_json(1, JsonValue::parse(R"({"n":-1.5})"));
  index.index_json(2, JsonValue::parse(R"({"n":0})"));
  const std::vector<std::uint8_t> bytes = index.to_bytes();
  // count, name "n", kind 2, entry count, then the first key
  double first;
  // The key starts at byte 4 + 4 + 1 + 1 + 4 = 14, which is not aligned for a double, hence the
  // copy into a local.
  std::memcpy(&first, bytes.data() + 4 + 4 + 1 + 1 + 4, 8);
  EXPECT_EQ(first, -1.5);
}

// Reads the stored form field by field as the format lays it out, each
// keyword field's terms in the order of its map.
TEST(MetadataIndexCodec, ManyTermsAreWrittenEntryAfterEntryInTheMapsOrder) {
  MetadataIndex index;
  // Terms repeat after 3000 slots: "entry 5" holds slots 5 and 3005, while "entry 2500" holds slot
  // 2500 alone. The data thus has bitmaps of one and two slots beside the large ones of "odd" and
  // "n".
  for (std::uint32_t slot = 0; slot < 5000; ++slot) {
    JsonValue::Object object;
    object["text"] = JsonValue("entry " + std::to_string(slot % 3000));
    object["odd"] = JsonValue(slot % 2 == 1);
    object["n"] = JsonValue(static_cast<std::int64_t>(slot % 3));
    index.index_json(slot, JsonValue(std::move(object)));
  }
  const std::vector<std::uint8_t> bytes = index.to_bytes();
  std::size_t at = 0;
  // The three readers share the cursor `at` and move it past what they read, so they must be
  // called in exactly the order of the format.
  const auto u32 = [&] {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    at += 4;
    return v;
  };
  const auto text = [&] {
    const std::uint32_t length = u32();
    std::string out(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    return out;
  };
  // Bytes that do not decode become an empty bitmap. No bitmap expected in this test is empty, so
  // such a failure still shows as a mismatch.
  const auto bitmap = [&] {
    const std::uint32_t length = u32();
    const auto decoded = types::decode_portable_bitmap({bytes.data() + at, length});
    at += length;
    return decoded.value_or(types::RoaringBitmap());
  };
  // ASSERT rather than EXPECT from here on: after one mismatch the cursor can no longer be relied
  // on, and later reads could run past the buffer.
  ASSERT_EQ(u32(), index.fields().size());
  for (const auto& [name, field] : index.fields()) {
    ASSERT_EQ(text(), name);
    const std::uint8_t kind = bytes[at++];
    if (const auto* keyword = std::get_if<KeywordIndex>(&field)) {
      ASSERT_EQ(kind, 0);
      ASSERT_EQ(u32(), keyword->terms.size());
      for (const auto& [term, slots] : keyword->terms) {
        ASSERT_EQ(text(), term);
        ASSERT_EQ(bitmap(), slots) << term;
      }
    } else if (const auto* boolean = std::get_if<BooleanIndex>(&field)) {
      ASSERT_EQ(kind, 1);
      ASSERT_EQ(bitmap(), boolean->true_docs);
      ASSERT_EQ(bitmap(), boolean->false_docs);
    } else {
      ASSERT_EQ(kind, 2);
      const auto& numeric = std::get<NumericIndex>(field);
      ASSERT_EQ(u32(), numeric.entries.size());
      for (const auto& [key, slots] : numeric.entries) {
        double stored;
        std::memcpy(&stored, bytes.data() + at, 8);
        at += 8;
        ASSERT_EQ(stored, key);
        ASSERT_EQ(bitmap(), slots);
      }
    }
  }
  // The cursor must end exactly at the end of the buffer, which rules out extra bytes after the
  // last field.
  EXPECT_EQ(at, bytes.size());
  EXPECT_EQ(std::get<KeywordIndex>(*index.field("text")).terms.size(), 3000u);
}

TEST(MetadataIndexCodec, AllTrueFieldHasAnEmptyFalseBitmap) {
  MetadataIndex index;
  index.index_json(0, JsonValue::parse(R"({"b":true})"));
  const std::vector<std::uint8_t> bytes = index.to_bytes();
  // The last 12 bytes: the false bitmap's length 8 and the empty bitmap.
  ASSERT_GE(bytes.size(), 12u);
  // The length is stored low byte first, so its value 8 stands in the first of its four bytes: 4
  // length bytes + 8 bitmap bytes = 12 from the end.
  EXPECT_EQ(bytes[bytes.size() - 12], 8);
}

TEST(MetadataIndexCodec, DamagedBlobsAreRefused) {
  // 0x11, 0x27 is 0x2711 = 10001, one over the limit. No field bytes follow, so the message also
  // shows that the count is checked before the first field is read.
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{0x11, 0x27, 0, 0}),
            "field count too large: 10001 > 10000");
  // One field with the one-byte name "x" and kind 3, the first value after the kinds 0 to 2.
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 'x', 3}),
            "Unknown field index type: 3");
  // The input stops two bytes into the four-byte name length.
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0}), "failed to fill whole buffer");
  // 0xFF can never occur in UTF-8. The boolean kind that follows has no bitmaps, so the name has
  // to be checked before the missing data is noticed.
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 1}),
            "invalid utf-8 sequence in field name length");
  // A boolean field whose bitmap length is over the limit.
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 'x', 1, 1, 0, 0, 1}),
            "true bitmap too large: 16777217 > 16777216");
  // A bitmap whose bytes are not a portable serialization.
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 'x', 1, 2, 0, 0, 0, 1, 2}),
            "invalid portable bitmap in true bitmap");
}

}  // namespace
}  // namespace ruvonex::vector::metadata
