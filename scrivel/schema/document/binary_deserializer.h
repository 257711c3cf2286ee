// The decoder of the stored document form (binary_serializer.h has the
// layout). It is a pull reader: a value deserializer reads the type code and
// hands the value to the matching operation of a visitor, which builds the
// result.
//
// Every failure is a DeserializeError. The decoder reads only the bytes it is
// given: counts and lengths that run past them fail (a string cut short
// fails like a byte string, with "failed to fill whole buffer"), room reserved
// for announced elements is bounded by the bytes left, and values nest at
// most MAX_VALUE_NESTING deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/schema/document/binary_serializer.h"
#include "scrivel/schema/document/de.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/document/owned_value.h"

namespace scrivel::schema::document {

// The version of the document store holding the bytes: it decides only how a
// Date payload is read (V1 stored microseconds, V2 nanoseconds).
enum class DocStoreVersion : std::uint32_t { V1 = 1, V2 = 2 };

class BinaryArrayDeserializer;
class BinaryObjectDeserializer;

// A visitor operation that a visitor does not define fails with
// UnsupportedType; visitors derive from this and define the kinds they take.
template <typename R>
struct ValueVisitorBase {
  R visit_null() { throw DeserializeError::unsupported_type(ValueType::Null); }
  R visit_string(std::string) { throw DeserializeError::unsupported_type(ValueType::String); }
  R visit_u64(std::uint64_t) { throw DeserializeError::unsupported_type(ValueType::U64); }
  R visit_i64(std::int64_t) { throw DeserializeError::unsupported_type(ValueType::I64); }
  R visit_f64(double) { throw DeserializeError::unsupported_type(ValueType::F64); }
  R visit_bool(bool) { throw DeserializeError::unsupported_type(ValueType::Bool); }
  R visit_datetime(common::DateTime) { throw DeserializeError::unsupported_type(ValueType::DateTime); }
  R visit_ip_address(const Ipv6Addr&) { throw DeserializeError::unsupported_type(ValueType::IpAddr); }
  R visit_facet(Facet) { throw DeserializeError::unsupported_type(ValueType::Facet); }
  R visit_bytes(std::vector<std::uint8_t>) { throw DeserializeError::unsupported_type(ValueType::Bytes); }
  R visit_pre_tokenized_string(PreTokenizedString) { throw DeserializeError::unsupported_type(ValueType::PreTokStr); }
  R visit_array(BinaryArrayDeserializer&) { throw DeserializeError::unsupported_type(ValueType::Array); }
  R visit_object(BinaryObjectDeserializer&) { throw DeserializeError::unsupported_type(ValueType::Object); }
  // A stored JSON object (code 8), its entries already converted: an Object
  // OwnedValue with the keys in sorted order.
  R visit_json_object(OwnedValue) { throw DeserializeError::unsupported_type(ValueType::Object); }
};

// One value: its kind is read on construction, its payload by one of the
// deserialize operations.
class BinaryValueDeserializer {
 public:
  // Reads the type code (and the extended code after 7) from the front of
  // `reader`, which must outlive the deserializer. `depth` is the number of
  // arrays and objects around the value.
  static BinaryValueDeserializer from_reader(common::Bytes& reader, DocStoreVersion version, std::size_t depth = 0);

  ValueType value_type() const { return value_type_; }

  // Reads the value whatever its kind and passes it to the matching visit_.
  template <typename Visitor>
  auto deserialize_any(Visitor& visitor) -> decltype(visitor.visit_null());

  // Typed reads: TypeMismatch unless the value has that kind.
  std::string deserialize_string();
  std::uint64_t deserialize_u64();
  std::int64_t deserialize_i64();
  double deserialize_f64();
  common::DateTime deserialize_datetime();
  Facet deserialize_facet();
  std::vector<std::uint8_t> deserialize_bytes();
  Ipv6Addr deserialize_ip_address();
  bool deserialize_bool();
  PreTokenizedString deserialize_pre_tokenized_string();

 private:
  BinaryValueDeserializer(common::Bytes& reader, ValueType type, DocStoreVersion version, std::size_t depth)
      : reader_(&reader), value_type_(type), doc_store_version_(version), depth_(depth) {}
  void validate_type(ValueType expected) const;
  // Payload readers; they throw IoError, which the public operations turn
  // into CorruptedValue.
  std::string read_string();
  common::DateTime read_datetime();
  OwnedValue read_json_object();

  common::Bytes* reader_;  // not owned
  ValueType value_type_;
  DocStoreVersion doc_store_version_;
  std::size_t depth_;
};

// How a kind is decoded from a value deserializer (OwnedValue, std::string).
template <typename T>
struct ValueDeserialize;

// The elements of an array, read one by one.
class BinaryArrayDeserializer {
 public:
  // Reads the element count. `depth` counts this array.
  static BinaryArrayDeserializer from_reader(common::Bytes& reader, DocStoreVersion version, std::size_t depth);

  bool is_complete() const { return position_ >= length_; }
  std::uint64_t length() const { return length_; }
  // The next element decoded as T, nothing when complete.
  template <typename T>
  std::optional<T> next_element() {
    if (is_complete()) return std::nullopt;
    BinaryValueDeserializer value = BinaryValueDeserializer::from_reader(*reader_, doc_store_version_, depth_);
    T result = ValueDeserialize<T>::deserialize(value);
    ++position_;
    return result;
  }
  // How many elements the input could still hold, to bound reservations.
  std::size_t reservable() const;

 private:
  BinaryArrayDeserializer(common::Bytes& reader, std::uint64_t length, DocStoreVersion version, std::size_t depth)
      : reader_(&reader), length_(length), doc_store_version_(version), depth_(depth) {}

  common::Bytes* reader_;  // not owned
  std::uint64_t length_;
  std::uint64_t position_ = 0;  // elements read so far
  DocStoreVersion doc_store_version_;
  std::size_t depth_;
};

// The entries of an object: an array of 2 x n values, keys and values in turn.
class BinaryObjectDeserializer {
 public:
  static BinaryObjectDeserializer from_reader(common::Bytes& reader, DocStoreVersion version, std::size_t depth) {
    return BinaryObjectDeserializer(BinaryArrayDeserializer::from_reader(reader, version, depth));
  }

  // The next (key, value), nothing when complete. A key stored as another
  // kind fails with TypeMismatch (expected String); an odd count leaves a key
  // without its value, which fails with CorruptedValue.
  template <typename T>
  std::optional<std::pair<std::string, T>> next_entry() {
    std::optional<std::string> key = inner_.next_element<std::string>();
    if (!key) return std::nullopt;
    std::optional<T> value = inner_.next_element<T>();
    if (!value) {
      throw DeserializeError::corrupted_value(
          common::IoError(common::IoErrorKind::InvalidData, "Object key without a value"));
    }
    return std::pair(std::move(*key), std::move(*value));
  }
  std::size_t reservable() const { return inner_.reservable() / 2; }

 private:
  explicit BinaryObjectDeserializer(BinaryArrayDeserializer inner) : inner_(inner) {}

  BinaryArrayDeserializer inner_;  // position counts keys and values
};

template <>
struct ValueDeserialize<std::string> {
  static std::string deserialize(BinaryValueDeserializer& value) { return value.deserialize_string(); }
};

// Accepts every kind.
template <>
struct ValueDeserialize<OwnedValue> {
  static OwnedValue deserialize(BinaryValueDeserializer& value);
};

// The field values of one stored document.
class BinaryDocumentDeserializer {
 public:
  // Reads the count N; `reader` must outlive the deserializer.
  static BinaryDocumentDeserializer from_reader(common::Bytes& reader, DocStoreVersion version);

  bool is_complete() const { return position_ >= length_; }
  // The next (field, value), nothing when complete.
  std::optional<std::pair<Field, OwnedValue>> next_field();

 private:
  BinaryDocumentDeserializer(common::Bytes& reader, std::uint64_t length, DocStoreVersion version)
      : reader_(&reader), length_(length), doc_store_version_(version) {}

  common::Bytes* reader_;  // not owned
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  DocStoreVersion doc_store_version_;
};

// Decodes one stored document; bytes after its last value are not read.
// Throws DeserializeError; a field number above 65,535 fails with
// CorruptedValue "support only up to u16::MAX field ids".
CompactDoc deserialize_compact_doc(common::Bytes bytes, DocStoreVersion version);

template <typename Visitor>
auto BinaryValueDeserializer::deserialize_any(Visitor& visitor) -> decltype(visitor.visit_null()) {
  switch (value_type_) {
    case ValueType::Null: return visitor.visit_null();
    case ValueType::String: return visitor.visit_string(deserialize_string());
    case ValueType::U64: return visitor.visit_u64(deserialize_u64());
    case ValueType::I64: return visitor.visit_i64(deserialize_i64());
    case ValueType::F64: return visitor.visit_f64(deserialize_f64());
    case ValueType::DateTime: return visitor.visit_datetime(deserialize_datetime());
    case ValueType::Facet: return visitor.visit_facet(deserialize_facet());
    case ValueType::Bytes: return visitor.visit_bytes(deserialize_bytes());
    case ValueType::IpAddr: return visitor.visit_ip_address(deserialize_ip_address());
    case ValueType::Bool: return visitor.visit_bool(deserialize_bool());
    case ValueType::PreTokStr: return visitor.visit_pre_tokenized_string(deserialize_pre_tokenized_string());
    case ValueType::Array: {
      BinaryArrayDeserializer array = BinaryArrayDeserializer::from_reader(*reader_, doc_store_version_, depth_ + 1);
      return visitor.visit_array(array);
    }
    case ValueType::Object: {
      BinaryObjectDeserializer object = BinaryObjectDeserializer::from_reader(*reader_, doc_store_version_, depth_ + 1);
      return visitor.visit_object(object);
    }
    case ValueType::JSONObject: {
      // Visited as an object whose entries were already converted.
      OwnedValue object = read_json_object();
      return visitor.visit_json_object(std::move(object));
    }
  }
  throw DeserializeError::unsupported_type(value_type_);
}

}  // namespace scrivel::schema::document
