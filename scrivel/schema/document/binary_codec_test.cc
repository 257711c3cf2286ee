/*
 * Pins the stored byte format of document values by encoding values, comparing the result with hex
 * literals, and decoding it again. Most tests follow one path: helpers write a value or a whole
 * document to a byte vector, a reader over that vector feeds the deserializer, and the outcome is
 * compared as an OwnedValue, as a CompactDoc node buffer or as an exact error message. The error
 * cases start from hand-written bytes, since the serializers would not produce them. Changing an
 * expected byte string here means changing what existing stores must contain to stay readable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scrivel/schema/document/binary_deserializer.h"
#include "scrivel/schema/document/binary_serializer.h"
#include "scrivel/schema/hex_testing.h"
#include "src/base/base_testing.h"

namespace scrivel::schema::document {
namespace {

using common::DateTime;
using tokenizer_api::Token;

// Field 0 stored, field 1 not stored.
Schema test_schema() {
  // Field numbers follow the order of the add calls, so the tests' Field(0) is the stored field
  // and Field(1) the one left out. Swapping these lines would change the expected bytes.
  SchemaBuilder builder;
  builder.add_text_field("stored", TextOptions().set_stored());
  builder.add_text_field("unstored", TextOptions());
  return builder.build();
}

// Writes a bare value, which is a type code and its payload, without the value count and field
// number that a document puts in front.
std::vector<std::uint8_t> encode_value(const OwnedValue& value) {
  std::vector<std::uint8_t> out;
  BinaryValueSerializer(out).serialize_value(value.as_value());
  return out;
}

// The value reads through `reader`, which has to outlive it and moves forward as bytes are used.
// The emptiness check catches a decoder that returns the right value but consumes too few bytes,
// which would misplace whatever follows in a document.
OwnedValue decode_value(const std::vector<std::uint8_t>& bytes, DocStoreVersion version = DocStoreVersion::V2) {
  common::Bytes reader(bytes);
  BinaryValueDeserializer value = BinaryValueDeserializer::from_reader(reader, version);
  OwnedValue decoded = ValueDeserialize<OwnedValue>::deserialize(value);
  EXPECT_TRUE(reader.empty()) << "bytes left after the value";
  return decoded;
}

// The schema decides which values get written, so a document can encode to fewer values than it
// holds.
std::vector<std::uint8_t> encode_doc(const CompactDoc& doc) {
  const Schema schema = test_schema();
  std::vector<std::uint8_t> out;
  BinaryDocumentSerializer(out, schema).serialize_doc(doc);
  return out;
}

// The decoder's failure message for `bytes` as a stored document.
std::string doc_error(const std::vector<std::uint8_t>& bytes) {
  return ruvonex::base::testing::error_of<DeserializeError>(
      [&] { deserialize_compact_doc(bytes, DocStoreVersion::V2); });
}

// The test of the byte layout adds this value's JSON size to 0x80 to form a one-byte length, which
// works only while that JSON stays below 128 bytes.
const PreTokenizedString PRE_TOKENIZED{"hi", {Token{0, 2, 0, "hi", 1}}};

TEST(BinaryCodecTest, ValueGoldens) {
  struct Case {
    const char* what;
    OwnedValue value;
    std::string bytes;
  };
  // Lengths and counts are VInts whose last byte has the high bit set, so 82 means 2. Numbers are
  // little-endian. A double is stored as an order-preserving integer: 1.0 has the bits
  // 3FF0000000000000 and only its sign bit is flipped, giving BFF0000000000000, while for -1.0 all
  // bits are inverted, giving 400FFFFFFFFFFFFF. An object counts keys and values separately, so
  // one entry has the count 82, and its key is a full string value with its own type code 00.
  const Case cases[] = {
      {"u64 5", OwnedValue::u64(5), "01 05 00 00 00 00 00 00 00"},
      {"i64 -1", OwnedValue::i64(-1), "02 FF FF FF FF FF FF FF FF"},
      {"f64 1.0", OwnedValue::f64(1.0), "06 00 00 00 00 00 00 F0 BF"},
      {"f64 -1.0", OwnedValue::f64(-1.0), "06 FF FF FF FF FF FF 0F 40"},
      {"ip ::1", OwnedValue::ip_addr(Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "0A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"bool true", OwnedValue::boolean(true), "09 01"},
      {"null", OwnedValue(), "0B"},
      {"str", OwnedValue::str("ab"), "00 82 61 62"},
      {"facet", OwnedValue::facet(Facet::from_text("/a/b")), "03 83 61 00 62"},
      {"bytes", OwnedValue::bytes({0, 255}), "04 82 00 FF"},
      {"date", OwnedValue::date(DateTime::from_timestamp_nanos(1)), "05 01 00 00 00 00 00 00 00"},
      {"array of u64 1", OwnedValue::array({OwnedValue::u64(1)}), "0C 81 01 01 00 00 00 00 00 00 00"},
      {"empty array", OwnedValue::array({}), "0C 80"},
      {"object", OwnedValue::object({{"a", OwnedValue()}}), "0D 82 00 81 61 0B"},
      {"empty object", OwnedValue::object({}), "0D 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> bytes = encode_value(c.value);
    EXPECT_EQ(hex(bytes), c.bytes);
    EXPECT_EQ(decode_value(bytes), c.value);
  }
  // Negative zero compares equal to positive zero, so an equality check like the one in the loop
  // would miss a lost sign. The sign bit is tested directly.
  const std::vector<std::uint8_t> minus_zero = encode_value(OwnedValue::f64(-0.0));
  EXPECT_TRUE(std::signbit(*decode_value(minus_zero).get_if<OwnedValue::Kind::F64>()));
}

// The expected bytes split into the count 81, the four-byte field number 0, the type code 00, the
// length 82 and the letters 61 62. The count is 1 although the document holds two values, because
// it covers only those that are written.
TEST(BinaryCodecTest, DocumentGoldens) {
  CompactDoc doc;
  doc.add_field_value(Field(0), "ab");
  doc.add_field_value(Field(1), "not stored");
  EXPECT_EQ(hex(encode_doc(doc)), "81 00 00 00 00 00 82 61 62");

  // A document with no stored values still writes its count, here 80 for zero, and decodes to an
  // empty document. An empty input, by contrast, is an error.
  CompactDoc unstored;
  unstored.add_field_value(Field(1), "x");
  EXPECT_EQ(hex(encode_doc(unstored)), "80");
  EXPECT_TRUE(deserialize_compact_doc(encode_doc(unstored), DocStoreVersion::V2).is_empty());
}

// The nested object lists "z" before "a" and has "a" twice, and it mixes containers with scalars
// and a date before 1970. Comparing node buffers instead of single values also checks that order,
// repeated keys and layout survive the round trip.
TEST(BinaryCodecTest, DocumentRoundTripKeepsEveryKind) {
  const OwnedValue nested = OwnedValue::object({
      {"z", OwnedValue::array({OwnedValue::u64(1), OwnedValue::pre_tok_str(PRE_TOKENIZED), OwnedValue()})},
      {"a", OwnedValue::object({{"ip", OwnedValue::ip_addr(into_ipv6_addr(std::array<std::uint8_t, 4>{1, 2, 3, 4}))},
                                {"f", OwnedValue::f64(-2.5)}})},
      {"a", OwnedValue::date(DateTime::from_timestamp_nanos(-1))},
  });
  CompactDoc doc;
  doc.add_field_value(Field(0), nested);
  doc.add_field_value(Field(0), OwnedValue::bytes({1, 2, 3}));
  doc.add_field_value(Field(0), OwnedValue::facet(Facet::from_text("/x")));
  doc.add_field_value(Field(0), OwnedValue::boolean(false));
  const std::vector<std::uint8_t> bytes = encode_doc(doc);

  const CompactDoc decoded = deserialize_compact_doc(bytes, DocStoreVersion::V2);
  EXPECT_EQ(decoded.node_data(), doc.node_data()) << "the same values give the same node buffer";
  // Bytes after the last value are not looked at.
  std::vector<std::uint8_t> padded = bytes;
  padded.push_back(0xEE);
  EXPECT_EQ(deserialize_compact_doc(padded, DocStoreVersion::V2).node_data(), doc.node_data());
}

// Directly in a field, a pre-tokenized string is written as its plain text with type code 00, so
// its tokens are gone after decoding. Inside an array it gets code 07 with the extended code 00,
// followed by its JSON as a string, and comes back equal to the original.
TEST(BinaryCodecTest, PreTokenizedStringKeepsTokensOnlyInsideContainers) {
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue::pre_tok_str(PRE_TOKENIZED));
  doc.add_field_value(Field(0), OwnedValue::array({OwnedValue::pre_tok_str(PRE_TOKENIZED)}));
  const std::vector<std::uint8_t> bytes = encode_doc(doc);
  EXPECT_EQ(hex(std::span(bytes).first(9)), "82 00 00 00 00 00 82 68 69");
  // This slice covers the second field number, the array code and count, the two type bytes of the
  // element and the one-byte length of its JSON.
  EXPECT_EQ(hex(std::span(bytes).subspan(9, 9)),
            "00 00 00 00 0C 81 07 00 " +
                hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x80 + PRE_TOKENIZED.to_json().size())}));

  const CompactDoc decoded = deserialize_compact_doc(bytes, DocStoreVersion::V2);
  const auto values = decoded.get_all(Field(0));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].as_str(), "hi");
  auto array = values[1].as_value();
  EXPECT_EQ(array.as_array()->next()->as_value().into_pre_tokenized_text(), PRE_TOKENIZED);
}

// The same eight bytes mean nanoseconds in a V2 store and microseconds in a V1 store, so a stored
// 1 decodes to 1 ns or to 1000 ns.
TEST(BinaryCodecTest, DatesOfVersionOneStoresAreMicroseconds) {
  const std::vector<std::uint8_t> one = unhex("05 01 00 00 00 00 00 00 00");
  EXPECT_EQ(decode_value(one, DocStoreVersion::V2), OwnedValue::date(DateTime::from_timestamp_nanos(1)));
  EXPECT_EQ(decode_value(one, DocStoreVersion::V1), OwnedValue::date(DateTime::from_timestamp_nanos(1000)));
  // The multiplication wraps instead of overflowing.
  const std::vector<std::uint8_t> huge = unhex("05 FF FF FF FF FF FF FF 7F");
  // The largest signed count times 1000 is taken modulo 2^64 and comes out as -1000 ns. The
  // expected value is computed in unsigned arithmetic because signed overflow would be undefined.
  EXPECT_EQ(decode_value(huge, DocStoreVersion::V1),
            OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(0x7FFFFFFFFFFFFFFFull * 1000u))));
}

// Type code 8 is followed by raw JSON text with no length, so the decoder must find the end of the
// object itself. Leading spaces are accepted, and the 0B behind the closing brace has to remain in
// the reader. The expected entries run a, b, d although the text starts with b, the number 1
// becomes an i64, and the timestamp string becomes a date.
TEST(BinaryCodecTest, StoredJsonObjectsAreConverted) {
  std::vector<std::uint8_t> bytes = {8};
  const std::string json = R"(  {"b": 1, "a": "x", "d": "2024-01-02T03:04:05Z"})";
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.push_back(0x0B);  // the next value starts right after the closing brace
  common::Bytes reader(bytes);
  BinaryValueDeserializer value = BinaryValueDeserializer::from_reader(reader, DocStoreVersion::V1);
  EXPECT_EQ(value.value_type(), ValueType::JSONObject);
  EXPECT_EQ(
      ValueDeserialize<OwnedValue>::deserialize(value),
      OwnedValue::object({{"a", OwnedValue::str("x")},
                          {"b", OwnedValue::i64(1)},
                          {"d", OwnedValue::date(DateTime::from_timestamp_nanos(1'704'164'645LL * 1'000'000'000))}}));
  EXPECT_EQ(hex(reader), "0B");
}

TEST(BinaryCodecTest, DecodingErrors) {
  const std::string eof = "The value could not be read: failed to fill whole buffer";
  const std::string vint = "The value could not be read: Reach end of buffer while reading VInt";
  struct Case {
    const char* what;
    std::string bytes;  // a stored document
    std::string message;
  };
  // Apart from the empty input, each case starts with a document count, and most break off or go
  // wrong at the part named by the label. A length such as 05 lacks the end bit, so the VInt
  // reader wants another byte. The array count 00 00 00 00 8F stands for 15 * 2^28, about four
  // billion, yet only one element follows, so decoding must fail at the end of input without first
  // reserving room for them all. The field number 00 00 01 00 is 65536, one above the limit.
  const Case cases[] = {
      {"empty input", "", vint},
      {"count without values", "82 00 00 00 00 0B", eof},
      {"cut in a field number", "81 00 00", eof},
      {"no type code", "81 00 00 00 00", eof},
      {"cut in a u64", "81 00 00 00 00 01 05 00", eof},
      {"cut in a length", "81 00 00 00 00 00 05", vint},
      {"string longer than the input", "81 00 00 00 00 00 85 61 62", eof},
      {"byte string longer than the input", "81 00 00 00 00 04 85 61 62", eof},
      {"facet longer than the input", "81 00 00 00 00 03 83 61", eof},
      {"cut in an ip address", "81 00 00 00 00 0A 01 00", eof},
      {"array count beyond the input", "81 00 00 00 00 0C 00 00 00 00 8F 0B", eof},
      {"type code 14", "81 00 00 00 00 0E", "The value could not be read: No field type is associated with code 14"},
      {"extended code 5", "81 00 00 00 00 07 05",
       "The value could not be read: No extended field type is associated with code 5"},
      {"no extended code", "81 00 00 00 00 07", eof},
      {"bool byte 2", "81 00 00 00 00 09 02",
       "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {"invalid UTF-8", "81 00 00 00 00 00 81 FF", "The value could not be read: stream did not contain valid UTF-8"},
      {"object key stored as u64", "81 00 00 00 00 0D 82 01 01 00 00 00 00 00 00 00 0B",
       "Type Mismatch: Expected String but found U64"},
      {"object with an odd count", "81 00 00 00 00 0D 81 00 81 61",
       "The value could not be read: Object key without a value"},
      {"pre-tokenized text that is not its JSON", "81 00 00 00 00 0C 81 07 00 82 7B 7D",
       "The value could not be read: Failed to parse string data as PreTokenizedString."},
      {"field above 65535", "81 00 00 01 00 0B", "The value could not be read: support only up to u16::MAX field ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(doc_error(unhex(c.bytes)), c.message);
  }
}

// JSON failures have the kind Custom and show the reader's message alone, without the "The value
// could not be read" prefix of corrupted values.
TEST(BinaryCodecTest, StoredJsonErrorsCarryTheReadersMessage) {
  const auto json_error = [](const std::string& json) {
    std::vector<std::uint8_t> bytes = unhex("81 00 00 00 00 08");
    bytes.insert(bytes.end(), json.begin(), json.end());
    try {
      deserialize_compact_doc(bytes, DocStoreVersion::V2);
    } catch (const DeserializeError& e) {
      EXPECT_EQ(e.kind(), DeserializeError::Kind::Custom);
      return std::string(e.what());
    }
    // Reached only when nothing was thrown, so an unexpected success fails the comparison with a
    // readable text.
    return std::string("decoded");
  };
  EXPECT_EQ(json_error("{\"a\": "), "EOF while parsing a value at line 1 column 6");
  EXPECT_EQ(json_error("[1]"), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(BinaryCodecTest, NestingLimit) {
  // Arrays of arrays: accepted up to the limit, refused one level deeper.
  const auto nested = [](std::size_t depth) {
    std::vector<std::uint8_t> bytes = unhex("81 00 00 00 00");
    // Each level adds an array code and the count 81 for one element. The null pushed after the
    // loop is the innermost element, so the depth equals the number of arrays.
    for (std::size_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x0C, 0x81});
    bytes.push_back(0x0B);
    return bytes;
  };
  EXPECT_EQ(deserialize_compact_doc(nested(MAX_VALUE_NESTING), DocStoreVersion::V2).len(), 1u);
  EXPECT_EQ(doc_error(nested(MAX_VALUE_NESTING + 1)),
            "The value could not be read: document values nest deeper than 128 arrays and objects");
  // A hostile input far deeper than that fails the same way, without
  // exhausting the stack.
  EXPECT_EQ(doc_error(nested(1'000'000)),
            "The value could not be read: document values nest deeper than 128 arrays and objects");

  // A stored JSON object counts toward the same limit.
  const auto json_in_arrays = [](std::size_t arrays, std::size_t objects) {
    // Builds `arrays` nested arrays around a JSON value that is `objects` deep. With 2 objects the
    // text is {"k":{"k":1}}.
    std::vector<std::uint8_t> bytes = unhex("81 00 00 00 00");
    for (std::size_t i = 0; i < arrays; ++i) bytes.insert(bytes.end(), {0x0C, 0x81});
    bytes.push_back(0x08);
    std::string json;
    for (std::size_t i = 0; i < objects; ++i) json += "{\"k\":";
    json += "1";
    for (std::size_t i = 0; i < objects; ++i) json += "}";
    bytes.insert(bytes.end(), json.begin(), json.end());
    return bytes;
  };
  // 100 arrays and 28 objects add up to exactly 128 and pass, while the 29th object makes 129 and
  // is refused.
  EXPECT_EQ(deserialize_compact_doc(json_in_arrays(100, 28), DocStoreVersion::V2).len(), 1u);
  EXPECT_EQ(doc_error(json_in_arrays(100, 29)),
            "The value could not be read: document values nest deeper than 128 arrays and objects");
}

TEST(BinaryCodecTest, WritingErrors) {
  std::vector<std::uint8_t> out;
  // The count is written up front, so it must be known before the elements. end() compares it with
  // what was actually written, because a wrong count would make a reader misjudge where the array
  // stops.
  BinaryArraySerializer array = BinaryArraySerializer::begin(out, 2);
  array.serialize_value(OwnedValue::u64(1));
  try {
    array.end();
    FAIL() << "count not checked";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.kind(), common::IoErrorKind::Other);
    EXPECT_STREQ(e.what(), "Unexpected number of entries written to serializer, expected 2 entries, got 1 entries");
  }
  BinaryObjectSerializer object = BinaryObjectSerializer::begin(out, 1);
  EXPECT_THROW(object.end(), common::IoError);

  try {
    // The byte FF cannot occur in UTF-8. The string sits inside an array because only there is it
    // written as JSON; directly in a field just its text would be written.
    encode_value(OwnedValue::array({OwnedValue::pre_tok_str(PreTokenizedString{"\xFF", {}})}));
    FAIL() << "wrote text that is not UTF-8 as JSON";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.kind(), common::IoErrorKind::Other);
    EXPECT_STREQ(e.what(), "Failed to dump PreTokenizedString to json.");
  }
}

TEST(BinaryCodecTest, TypedReadsAndVisitors) {
  const std::vector<std::uint8_t> u64 = unhex("01 05 00 00 00 00 00 00 00");
  common::Bytes reader(u64);
  BinaryValueDeserializer value = BinaryValueDeserializer::from_reader(reader, DocStoreVersion::V2);
  try {
    value.deserialize_string();
    FAIL() << "type not checked";
  } catch (const DeserializeError& e) {
    EXPECT_EQ(e.kind(), DeserializeError::Kind::TypeMismatch);
    EXPECT_EQ(e.expected(), ValueType::String);
    EXPECT_EQ(e.actual(), ValueType::U64);
  }
  // The refused read above left the payload untouched, so the same value can still be read with
  // the matching type.
  EXPECT_EQ(value.deserialize_u64(), 5u);

  // A visitor that takes only strings refuses the rest.
  struct StringsOnly : ValueVisitorBase<std::string> {
    // The only visit method given here. The others come from the base class, which refuses the
    // value and names its type.
    std::string visit_string(std::string text) { return text; }
  };
  common::Bytes again(u64);
  BinaryValueDeserializer second = BinaryValueDeserializer::from_reader(again, DocStoreVersion::V2);
  StringsOnly visitor;
  try {
    second.deserialize_any(visitor);
    FAIL() << "visitor accepted a u64";
  } catch (const DeserializeError& e) {
    EXPECT_STREQ(e.what(), "Unsupported Type: U64 cannot be deserialized from the given visitor");
  }
}

// what() gives the sentence for users and debug() a structured form with quoted and escaped text,
// and both are compared literally.
TEST(DeserializeErrorTest, DisplayAndDebug) {
  struct Case {
    DeserializeError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {DeserializeError::unsupported_type(ValueType::JSONObject),
       "Unsupported Type: JSONObject cannot be deserialized from the given visitor", "UnsupportedType(JSONObject)"},
      {DeserializeError::type_mismatch(ValueType::String, ValueType::U64),
       "Type Mismatch: Expected String but found U64", "TypeMismatch { expected: String, actual: U64 }"},
      {DeserializeError::corrupted_value(common::unexpected_eof()),
       "The value could not be read: failed to fill whole buffer",
       "CorruptedValue(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })"},
      {DeserializeError::custom("bad \"json\""), "bad \"json\"", "Custom(\"bad \\\"json\\\"\")"},
      {DeserializeError::unsupported_version(3, 2), "Version 3, Max version supported: 2", "UnsupportedVersion(3, 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The conversion to the engine's error puts its own prefix before the message and keeps the
  // original error as the cause, so callers can still ask for its kind.
  const error::ScrivelError engine =
      DeserializeError::corrupted_value(
          common::IoError(common::IoErrorKind::InvalidData, "No field type is associated with code 14"))
          .to_scrivel_error();
  EXPECT_EQ(engine.kind(), error::ErrorKind::DeserializeError);
  EXPECT_STREQ(engine.what(),
               "Deserialize error: The value could not be read: No field type is associated with code 14");
  ASSERT_NE(engine.cause_as<DeserializeError>(), nullptr);
  EXPECT_EQ(engine.cause_as<DeserializeError>()->kind(), DeserializeError::Kind::CorruptedValue);
}

}  // namespace
}  // namespace scrivel::schema::document
