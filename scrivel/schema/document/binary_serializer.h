// The stored form of documents, written into the document store's blocks.
//
// Document: VInt N, then N times the field number (4 bytes little-endian) and
// one value. Only values of stored fields are written; nothing marks the end
// (the document store delimits documents).
//
// Value: a type code byte (BinaryDocumentTypeCode), then the payload:
//    0 Str        VInt byte length, UTF-8 bytes
//    1 U64        8 bytes little-endian
//    2 I64        8 bytes little-endian two's complement
//    3 Facet      the encoded form as a string (VInt length, bytes)
//    4 Bytes      VInt length, bytes
//    5 Date       nanoseconds since the epoch, i64 little-endian (a version-1
//                 store holds microseconds)
//    6 F64        f64_to_u64(value) (the order-preserving image), 8 bytes LE
//    7 Extended   an extended code byte: 0 = PreTokStr, then its compact JSON
//                 text as a string
//    8 JsonObject read only: the JSON text of one object, no length prefix
//    9 Bool       one byte, 0 or 1
//   10 IpAddr     the address as a 128-bit number, 16 bytes little-endian
//                 (octets reversed)
//   11 Null       nothing
//   12 Array      VInt element count n, then n values
//   13 Object     VInt 2 x n, then n times a key (a complete Str value) and
//                 a value
// A pre-tokenized string at the top of a field is stored as a Str of its text
// alone; inside arrays and objects it keeps its tokens (code 7).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "scrivel/common/io_error.h"
#include "scrivel/common/serialize.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/schema.h"

namespace scrivel::schema::document {

enum class BinaryDocumentTypeCode : std::uint8_t {
  Str = 0,
  U64 = 1,
  I64 = 2,
  Facet = 3,
  Bytes = 4,
  Date = 5,
  F64 = 6,
  Extended = 7,
  JsonObject = 8,
  Bool = 9,
  IpAddr = 10,
  Null = 11,
  Array = 12,
  Object = 13,
};

enum class BinaryExtendedTypeCode : std::uint8_t {
  PreTokStr = 0,
};

// Other / "Unexpected number of entries written to serializer, expected {}
// entries, got {} entries".
common::IoError entry_count_error(std::uint64_t expected, std::uint64_t actual);

// Writes values with their type codes, appending to `writer`.
class BinaryValueSerializer {
 public:
  explicit BinaryValueSerializer(std::vector<std::uint8_t>& writer) : writer_(&writer) {}

  void write_type_code(BinaryDocumentTypeCode code) { writer_->push_back(static_cast<std::uint8_t>(code)); }
  // The code, then the payload's fixed binary encoding (serialize.h).
  template <typename T>
  void serialize_with_type_code(BinaryDocumentTypeCode code, const T& payload) {
    write_type_code(code);
    common::serialize(payload, *writer_);
  }
  void serialize_leaf(const ReferenceValueLeaf& leaf);
  // Any value view (ReferenceValue of an OwnedValue, a CompactDocValue, ...).
  // Throws IoError on a count mismatch.
  template <typename A, typename O>
  void serialize_value(ReferenceValue<A, O> value);

 private:
  std::vector<std::uint8_t>* writer_;  // not owned
};

// Writes an array's elements after its count; end() checks the count.
class BinaryArraySerializer {
 public:
  static BinaryArraySerializer begin(std::vector<std::uint8_t>& writer, std::uint64_t length) {
    common::VInt{length}.serialize(writer);
    return BinaryArraySerializer(writer, length);
  }
  template <typename V>
  void serialize_value(const V& value) {
    BinaryValueSerializer(*writer_).serialize_value(value.as_value());
    ++actual_length_;
  }
  void serialize_str(std::string_view text) {
    BinaryValueSerializer(*writer_).serialize_leaf(ReferenceValueLeaf::str(text));
    ++actual_length_;
  }
  // Throws IoError (Other) when the values written differ from the count.
  void end() const {
    if (actual_length_ != expected_length_) throw entry_count_error(expected_length_, actual_length_);
  }

 private:
  BinaryArraySerializer(std::vector<std::uint8_t>& writer, std::uint64_t length)
      : writer_(&writer), expected_length_(length) {}

  std::vector<std::uint8_t>* writer_;
  std::uint64_t expected_length_;  // the count written at begin
  std::uint64_t actual_length_ = 0;
};

// Writes an object's entries as key and value pairs; end() checks the counts.
class BinaryObjectSerializer {
 public:
  static BinaryObjectSerializer begin(std::vector<std::uint8_t>& writer, std::uint64_t length) {
    return BinaryObjectSerializer(BinaryArraySerializer::begin(writer, length * 2), length);
  }
  template <typename V>
  void serialize_entry(std::string_view key, const V& value) {
    inner_.serialize_str(key);
    inner_.serialize_value(value);
    ++actual_length_;
  }
  void end() const {
    if (actual_length_ != expected_length_) throw entry_count_error(expected_length_, actual_length_);
    inner_.end();
  }

 private:
  BinaryObjectSerializer(BinaryArraySerializer inner, std::uint64_t length) : inner_(inner), expected_length_(length) {}

  BinaryArraySerializer inner_;  // expects 2 x n values
  std::uint64_t expected_length_;
  std::uint64_t actual_length_ = 0;
};

// Writes the stored field values of documents.
class BinaryDocumentSerializer {
 public:
  // Both must outlive the serializer.
  BinaryDocumentSerializer(std::vector<std::uint8_t>& writer, const Schema& schema)
      : writer_(&writer), schema_(&schema) {}

  // Appends the document's stored values. Every field of the document must
  // belong to the schema. Throws IoError (Other) on a count mismatch.
  void serialize_doc(const CompactDoc& document);

 private:
  std::vector<std::uint8_t>* writer_;  // not owned
  const Schema* schema_;               // not owned
};

template <typename A, typename O>
void BinaryValueSerializer::serialize_value(ReferenceValue<A, O> value) {
  if (const ReferenceValueLeaf* leaf = value.as_leaf()) {
    serialize_leaf(*leaf);
    return;
  }
  // The count goes before the elements, so they are collected first (their
  // handles, not their bytes).
  if (A* array = value.as_array()) {
    write_type_code(BinaryDocumentTypeCode::Array);
    std::vector<decltype(array->next())> elements;
    while (auto element = array->next()) elements.push_back(std::move(element));
    BinaryArraySerializer serializer = BinaryArraySerializer::begin(*writer_, elements.size());
    for (const auto& element : elements) serializer.serialize_value(*element);
    serializer.end();
    return;
  }
  O* object = value.as_object();
  write_type_code(BinaryDocumentTypeCode::Object);
  std::vector<decltype(object->next())> entries;
  while (auto entry = object->next()) entries.push_back(std::move(entry));
  BinaryObjectSerializer serializer = BinaryObjectSerializer::begin(*writer_, entries.size());
  for (const auto& entry : entries) serializer.serialize_entry(entry->key, entry->value);
  serializer.end();
}

}  // namespace scrivel::schema::document
