#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/vector/metadata/metadata_index.h"

namespace ruvonex::vector::metadata {
namespace {

using types::JsonValue;

types::RoaringBitmap slots(std::initializer_list<std::uint32_t> values) {
  types::RoaringBitmap out;
  for (std::uint32_t v : values) out.add(v);
  return out;
}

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
  std::memcpy(&first, bytes.data() + 4 + 4 + 1 + 1 + 4, 8);
  EXPECT_EQ(first, -1.5);
}

TEST(MetadataIndexCodec, AllTrueFieldHasAnEmptyFalseBitmap) {
  MetadataIndex index;
  index.index_json(0, JsonValue::parse(R"({"b":true})"));
  const std::vector<std::uint8_t> bytes = index.to_bytes();
  // The last 12 bytes: the false bitmap's length 8 and the empty bitmap.
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes[bytes.size() - 12], 8);
}

TEST(MetadataIndexCodec, DamagedBlobsAreRefused) {
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{0x11, 0x27, 0, 0}),
            "field count too large: 10001 > 10000");
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 'x', 3}),
            "Unknown field index type: 3");
  EXPECT_EQ(error_of(std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0}), "failed to fill whole buffer");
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
