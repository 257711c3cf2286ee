/*
 * Turns document values into the stored byte form by appending to a caller's vector. A document
 * goes out as a count, then a field number and a value for each stored field; leaves are encoded
 * here, while arrays and objects reach the leaf encoder through the serializer templates in the
 * header. Counts precede what they count, so they are settled first and compared with what was
 * written afterwards. A throw leaves the bytes already appended in the vector.
 */
#include "scrivel/schema/document/binary_serializer.h"

#include <bit>
#include <nlohmann/json.hpp>

#include "scrivel/common/num_mapping.h"

namespace scrivel::schema::document {
namespace {

// JSON library exceptions become IoError here, so a failed dump reaches callers as the same type
// as a count mismatch.
std::string pre_tokenized_json(const PreTokenizedString& value) {
  try {
    return value.to_json();
  } catch (const nlohmann::json::exception&) {
    throw common::IoError(common::IoErrorKind::Other, "Failed to dump PreTokenizedString to json.");
  }
}

}  // namespace

common::IoError entry_count_error(std::uint64_t expected, std::uint64_t actual) {
  return common::IoError(common::IoErrorKind::Other, "Unexpected number of entries written to serializer, expected " +
                                                         std::to_string(expected) + " entries, got " +
                                                         std::to_string(actual) + " entries");
}

void BinaryValueSerializer::serialize_leaf(const ReferenceValueLeaf& leaf) {
  using K = ReferenceValueLeaf::Kind;
  using C = BinaryDocumentTypeCode;
  std::vector<std::uint8_t>& out = *writer_;
  switch (leaf.kind()) {
    case K::Null: write_type_code(C::Null); return;
    case K::Str: serialize_with_type_code(C::Str, *leaf.as_str()); return;
    case K::U64: serialize_with_type_code(C::U64, *leaf.as_u64()); return;
    case K::I64: serialize_with_type_code(C::I64, *leaf.as_i64()); return;
    // The decoder must undo this mapping: the payload is the mapped integer, not the raw bits of
    // the double that CompactDoc keeps in memory.
    case K::F64: serialize_with_type_code(C::F64, common::f64_to_u64(*leaf.as_f64())); return;
    case K::Date: serialize_with_type_code(C::Date, leaf.as_datetime()->into_timestamp_nanos()); return;
    case K::Facet: serialize_with_type_code(C::Facet, *leaf.as_facet()); return;
    case K::Bytes: {
      write_type_code(C::Bytes);
      const std::span<const std::uint8_t> bytes = *leaf.as_bytes();
      common::VInt{bytes.size()}.serialize(out);
      out.insert(out.end(), bytes.begin(), bytes.end());
      return;
    }
    case K::IpAddr: {
      write_type_code(C::IpAddr);
      const Ipv6Addr ip = *leaf.as_ip_addr();
      // Reverse iteration puts the last octet first: for ::1 the first byte written is 1 and the
      // other fifteen are 0.
      out.insert(out.end(), ip.rbegin(), ip.rend());
      return;
    }
    case K::Bool: serialize_with_type_code(C::Bool, *leaf.as_bool()); return;
    case K::PreTokStr:
      write_type_code(C::Extended);
      out.push_back(static_cast<std::uint8_t>(BinaryExtendedTypeCode::PreTokStr));
      common::serialize(std::string_view(pre_tokenized_json(*leaf.as_pre_tokenized_text())), out);
      return;
  }
}

void BinaryDocumentSerializer::serialize_doc(const CompactDoc& document) {
  const auto is_stored = [&](const FieldValueAddr& entry) {
    return schema_->get_field_entry(Field(entry.field)).is_stored();
  };
  // The count must be known before the first value is written, so the entries are walked twice
  // with the same test. Three values of which one is not stored give a count of 2, and a field
  // with two stored values adds 2.
  std::uint64_t expected = 0;
  for (const FieldValueAddr& entry : document.field_values()) expected += is_stored(entry) ? 1 : 0;

  std::vector<std::uint8_t>& out = *writer_;
  common::VInt{expected}.serialize(out);
  std::uint64_t written = 0;
  for (const FieldValueAddr& entry : document.field_values()) {
    if (!is_stored(entry)) continue;
    common::serialize(static_cast<std::uint32_t>(entry.field), out);
    auto value = CompactDocValue(&document, entry.value_addr).as_value();
    BinaryValueSerializer serializer(out);
    // At the top of a field only the text of a pre-tokenized string is kept.
    if (const ReferenceValueLeaf* leaf = value.as_leaf(); leaf && leaf->as_pre_tokenized_text()) {
      serializer.serialize_leaf(ReferenceValueLeaf::str(leaf->as_pre_tokenized_text()->text));
    } else {
      serializer.serialize_value(std::move(value));
    }
    ++written;
  }
  if (written != expected) throw entry_count_error(expected, written);
}

}  // namespace scrivel::schema::document
