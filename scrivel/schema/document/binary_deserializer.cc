/*
 * Decodes stored documents from bytes into CompactDoc values. A document is a count followed by
 * pairs of field number and value, and a value is a type code followed by its payload. Every
 * deserializer works on the same caller-owned reader and moves it forward, so a value must be
 * consumed completely before the next one is read. The typed methods check the type code first and
 * then read the payload, while OwnedValueVisitor turns whatever kind is stored into an OwnedValue,
 * recursing through arrays and objects. I/O errors leave as corrupted values, and a nesting depth
 * passed down with the reader bounds the recursion.
 */
#include "scrivel/schema/document/binary_deserializer.h"

#include <algorithm>
#include <limits>

#include "scrivel/common/num_mapping.h"
#include "scrivel/common/serialize.h"
#include "src/base/bytes.h"

namespace scrivel::schema::document {
namespace {

using common::IoError;
using common::IoErrorKind;

DeserializeError corrupted(const IoError& e) { return DeserializeError::corrupted_value(e); }

// Runs a payload read, reporting its I/O error as a corrupted value.
template <typename F>
auto read_payload(F&& read) -> decltype(read()) {
  // Only IoError is converted. A DeserializeError thrown inside `read` passes through unchanged,
  // so it is not wrapped twice.
  try {
    return read();
  } catch (const IoError& e) {
    throw corrupted(e);
  }
}

DeserializeError too_deep() {
  return corrupted(IoError(IoErrorKind::InvalidData, "document values nest deeper than " +
                                                         std::to_string(MAX_VALUE_NESTING) + " arrays and objects"));
}

// Throws IoError at the end of input, so callers run it inside read_payload.
std::uint8_t read_byte(common::Bytes& reader) { return common::deserialize<std::uint8_t>(reader); }

// Exactly `len` bytes from the front of `reader`; fewer left is an end of
// input, never a shorter result.
common::Bytes take(common::Bytes& reader, std::uint64_t len) {
  // The length comes from the input and is compared in 64 bits before it is narrowed to size_t, so
  // a huge value cannot be cut down to one that fits. On failure the reader is emptied.
  if (len > reader.size()) {
    reader = {};
    throw common::unexpected_eof();
  }
  const common::Bytes bytes = reader.first(static_cast<std::size_t>(len));
  reader = reader.subspan(static_cast<std::size_t>(len));
  return bytes;
}

// The containers nested in a JSON value (a scalar is 0 deep, {} 1 deep).
std::size_t json_depth(const common::JsonNode& node) {
  // Holds the deepest child seen so far, and a container adds one for itself. For {"k":{"k":1}}
  // the number gives 0, the inner object 1 and the outer 2.
  std::size_t depth = 0;
  if (node.is_array()) {
    for (const common::JsonNode& element : node.elements()) depth = std::max(depth, json_depth(element));
    return depth + 1;
  }
  if (node.is_object()) {
    for (const common::JsonMember& member : node.members()) depth = std::max(depth, json_depth(member.value));
    return depth + 1;
  }
  return 0;
}

// These numbers are the stored format, so renumbering a case would misread existing data. Code 7
// is an escape that takes its real type from a second byte, which is why the reader is passed in.
ValueType value_type_of_code(std::uint8_t code, common::Bytes& reader) {
  switch (code) {
    case 0: return ValueType::String;
    case 1: return ValueType::U64;
    case 2: return ValueType::I64;
    case 3: return ValueType::Facet;
    case 4: return ValueType::Bytes;
    case 5: return ValueType::DateTime;
    case 6: return ValueType::F64;
    case 7: {
      const std::uint8_t extended = read_byte(reader);
      if (extended == static_cast<std::uint8_t>(BinaryExtendedTypeCode::PreTokStr)) return ValueType::PreTokStr;
      throw IoError(IoErrorKind::InvalidData,
                    "No extended field type is associated with code " + std::to_string(extended));
    }
    case 8: return ValueType::JSONObject;
    case 9: return ValueType::Bool;
    case 10: return ValueType::IpAddr;
    case 11: return ValueType::Null;
    case 12: return ValueType::Array;
    case 13: return ValueType::Object;
    default: throw IoError(IoErrorKind::InvalidData, "No field type is associated with code " + std::to_string(code));
  }
}

// Builds an OwnedValue of whatever kind is stored.
struct OwnedValueVisitor : ValueVisitorBase<OwnedValue> {
  OwnedValue visit_null() { return OwnedValue(); }
  OwnedValue visit_string(std::string v) { return OwnedValue::str(std::move(v)); }
  OwnedValue visit_u64(std::uint64_t v) { return OwnedValue::u64(v); }
  OwnedValue visit_i64(std::int64_t v) { return OwnedValue::i64(v); }
  OwnedValue visit_f64(double v) { return OwnedValue::f64(v); }
  OwnedValue visit_bool(bool v) { return OwnedValue::boolean(v); }
  OwnedValue visit_datetime(common::DateTime v) { return OwnedValue::date(v); }
  OwnedValue visit_ip_address(const Ipv6Addr& v) { return OwnedValue::ip_addr(v); }
  OwnedValue visit_facet(Facet v) { return OwnedValue::facet(std::move(v)); }
  OwnedValue visit_bytes(std::vector<std::uint8_t> v) { return OwnedValue::bytes(std::move(v)); }
  OwnedValue visit_pre_tokenized_string(PreTokenizedString v) { return OwnedValue::pre_tok_str(std::move(v)); }
  // Each element is decoded as an OwnedValue through this same visitor type, so nested containers
  // recurse here.
  OwnedValue visit_array(BinaryArrayDeserializer& array) {
    OwnedValue::Array elements;
    elements.reserve(array.reservable());
    while (auto element = array.next_element<OwnedValue>()) elements.push_back(std::move(*element));
    return OwnedValue::array(std::move(elements));
  }
  OwnedValue visit_object(BinaryObjectDeserializer& object) {
    OwnedValue::Object entries;
    // Entries are appended in stored order, and repeated keys are all kept.
    entries.reserve(object.reservable());
    while (auto entry = object.next_entry<OwnedValue>()) entries.push_back(std::move(*entry));
    return OwnedValue::object(std::move(entries));
  }
  OwnedValue visit_json_object(OwnedValue object) { return object; }
};

}  // namespace

// Consumes the type code but not the payload. The returned value keeps referring to `reader`,
// which has to stay alive and must not be advanced by others until the payload has been read.
BinaryValueDeserializer BinaryValueDeserializer::from_reader(common::Bytes& reader, DocStoreVersion version,
                                                             std::size_t depth) {
  return read_payload([&] {
    const std::uint8_t code = read_byte(reader);
    return BinaryValueDeserializer(reader, value_type_of_code(code, reader), version, depth);
  });
}

// Runs before any payload byte is read, so after a mismatch the value can still be read as its
// real type.
void BinaryValueDeserializer::validate_type(ValueType expected) const {
  if (value_type_ != expected) throw DeserializeError::type_mismatch(expected, value_type_);
}

// Throws plain IoError for a bad length, missing bytes or invalid UTF-8, and relies on its callers
// to wrap it with read_payload.
std::string BinaryValueDeserializer::read_string() {
  const std::uint64_t len = common::VInt::deserialize_u64(*reader_);
  const common::Bytes bytes = take(*reader_, len);
  common::check_utf8(bytes);
  return std::string(ruvonex::base::text_of(bytes));
}

common::DateTime BinaryValueDeserializer::read_datetime() {
  const auto count = common::deserialize<std::int64_t>(*reader_);
  if (doc_store_version_ == DocStoreVersion::V1) {
    // Microseconds; the multiplication wraps like the stores that wrote them.
    return common::DateTime::from_timestamp_nanos(static_cast<std::int64_t>(static_cast<std::uint64_t>(count) * 1000u));
  }
  return common::DateTime::from_timestamp_nanos(count);
}

// The text has no stored length, so everything left in the reader is offered to the parser, which
// reports how many bytes the first JSON value took. The reader moves only after all checks have
// passed.
OwnedValue BinaryValueDeserializer::read_json_object() {
  const std::string_view text(reinterpret_cast<const char*>(reader_->data()), reader_->size());
  std::pair<common::JsonNode, std::size_t> parsed;
  try {
    parsed = common::parse_json_prefix(text);
  } catch (const common::JsonReadError& e) {
    throw DeserializeError::custom(e.what());
  }
  const common::JsonNode& node = parsed.first;
  if (!node.is_object()) {
    try {
      // Always leaves by exception here; it is called for its message, which names the type that
      // was found.
      common::fail_invalid_type(node, "a map");
    } catch (const common::JsonReadError& e) {
      throw DeserializeError::custom(e.what());
    }
  }
  // Adds the depth of the JSON to that of the surrounding containers, so 100 arrays around 28
  // nested objects pass and 29 do not.
  if (depth_ + json_depth(node) > MAX_VALUE_NESTING) throw too_deep();
  *reader_ = reader_->subspan(parsed.second);
  return OwnedValue::from_json(node);
}

std::string BinaryValueDeserializer::deserialize_string() {
  validate_type(ValueType::String);
  return read_payload([&] { return read_string(); });
}

std::uint64_t BinaryValueDeserializer::deserialize_u64() {
  validate_type(ValueType::U64);
  return read_payload([&] { return common::deserialize<std::uint64_t>(*reader_); });
}

std::int64_t BinaryValueDeserializer::deserialize_i64() {
  validate_type(ValueType::I64);
  return read_payload([&] { return common::deserialize<std::int64_t>(*reader_); });
}

double BinaryValueDeserializer::deserialize_f64() {
  validate_type(ValueType::F64);
  // Undoes the order-preserving mapping of doubles to integers; the raw bits are not the IEEE
  // form. BFF0000000000000 becomes 1.0.
  return read_payload([&] { return common::u64_to_f64(common::deserialize<std::uint64_t>(*reader_)); });
}

common::DateTime BinaryValueDeserializer::deserialize_datetime() {
  validate_type(ValueType::DateTime);
  return read_payload([&] { return read_datetime(); });
}

Facet BinaryValueDeserializer::deserialize_facet() {
  validate_type(ValueType::Facet);
  // The stored string is the encoded facet, with a zero byte between segments instead of slashes,
  // so it must not go through the text parser.
  return read_payload([&] { return Facet::from_encoded(read_string()); });
}

std::vector<std::uint8_t> BinaryValueDeserializer::deserialize_bytes() {
  validate_type(ValueType::Bytes);
  return read_payload([&] {
    // Reading the length advances the reader before `take` runs, and `take` holds it by reference,
    // so it starts at the first content byte.
    const common::Bytes bytes = take(*reader_, common::VInt::deserialize_u64(*reader_));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

Ipv6Addr BinaryValueDeserializer::deserialize_ip_address() {
  validate_type(ValueType::IpAddr);
  return read_payload([&] {
    // An address has a fixed size and no length in front.
    const common::Bytes bytes = take(*reader_, 16);
    Ipv6Addr ip;
    // A 128-bit number stored little-endian: the octets come reversed.
    for (std::size_t i = 0; i < 16; ++i) ip[i] = bytes[15 - i];
    return ip;
  });
}

bool BinaryValueDeserializer::deserialize_bool() {
  validate_type(ValueType::Bool);
  return read_payload([&] { return common::deserialize<bool>(*reader_); });
}

PreTokenizedString BinaryValueDeserializer::deserialize_pre_tokenized_string() {
  validate_type(ValueType::PreTokStr);
  // Reading and parsing are kept apart: a truncated string reports its own I/O error, while text
  // that does not parse gets one fixed message without the parser's details.
  const std::string json = read_payload([&] { return read_string(); });
  try {
    return PreTokenizedString::from_json(json);
  } catch (const common::JsonReadError&) {
    throw corrupted(IoError(IoErrorKind::Other, "Failed to parse string data as PreTokenizedString."));
  }
}

BinaryArrayDeserializer BinaryArrayDeserializer::from_reader(common::Bytes& reader, DocStoreVersion version,
                                                             std::size_t depth) {
  // Checked before the count is read and before any element is decoded, so deeply nested input
  // stops here instead of using up the stack.
  if (depth > MAX_VALUE_NESTING) throw too_deep();
  return read_payload(
      [&] { return BinaryArrayDeserializer(reader, common::VInt::deserialize_u64(reader), version, depth); });
}

// Caps the stored count by the bytes left, since the count is unverified input. A claimed four
// billion elements with one byte left reserves room for one.
std::size_t BinaryArrayDeserializer::reservable() const {
  // Every value takes at least its type code byte.
  return static_cast<std::size_t>(std::min<std::uint64_t>(length_ - position_, reader_->size()));
}

OwnedValue ValueDeserialize<OwnedValue>::deserialize(BinaryValueDeserializer& value) {
  OwnedValueVisitor visitor;
  return value.deserialize_any(visitor);
}

// The count is taken as stored; if it is too high, next_field fails at the end of input.
BinaryDocumentDeserializer BinaryDocumentDeserializer::from_reader(common::Bytes& reader, DocStoreVersion version) {
  return read_payload(
      [&] { return BinaryDocumentDeserializer(reader, common::VInt::deserialize_u64(reader), version); });
}

// The field number is four bytes, followed directly by the value. If decoding throws, the reader
// has already moved but the position has not, so reading cannot be resumed.
std::optional<std::pair<Field, OwnedValue>> BinaryDocumentDeserializer::next_field() {
  if (is_complete()) return std::nullopt;
  const auto field = read_payload([&] { return common::deserialize<std::uint32_t>(*reader_); });
  BinaryValueDeserializer value = BinaryValueDeserializer::from_reader(*reader_, doc_store_version_);
  OwnedValue owned = ValueDeserialize<OwnedValue>::deserialize(value);
  ++position_;
  return std::pair(Field(field), std::move(owned));
}

// `bytes` is the function's own view, so the caller's is not advanced. Reading stops after the
// counted values and ignores what follows. An error discards the partly filled document.
CompactDoc deserialize_compact_doc(common::Bytes bytes, DocStoreVersion version) {
  BinaryDocumentDeserializer fields = BinaryDocumentDeserializer::from_reader(bytes, version);
  CompactDoc document;
  while (auto field_value = fields.next_field()) {
    // Stored bytes are input: a field number a document cannot hold is
    // reported like any other corruption instead of stopping the process.
    if (field_value->first.field_id() > std::numeric_limits<std::uint16_t>::max()) {
      throw corrupted(IoError(IoErrorKind::InvalidData, "support only up to u16::MAX field ids"));
    }
    // Reached only with field numbers up to 65535; 65536 has already been refused above.
    document.add_field_value(field_value->first, field_value->second);
  }
  return document;
}

}  // namespace scrivel::schema::document
