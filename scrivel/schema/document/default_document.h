// CompactDoc: the engine's in-memory document. A list of (field, value)
// entries whose values all live in one growing byte buffer (the node buffer),
// so a document of many small values costs two allocations, not one per
// value.
//
// Node buffer encodings, appended at the value's address (VInt: the engine's
// variable-length integer; lengths and addresses are 32-bit):
//   Null, Bool      nothing; a Bool's address is the value (0 or 1)
//   Str, Facet,     VInt byte length, then the bytes (a facet in its
//   Bytes           encoded form)
//   U64, I64, Date  8 bytes little-endian (Date: nanoseconds since the epoch)
//   F64             the IEEE bits, 8 bytes little-endian
//   IpAddr          the address as a 128-bit number, 16 bytes little-endian
//   PreTokStr       VInt length, then its compact JSON text
//   Array           VInt byte length of the address list, then the element
//                   addresses
//   Object          the same, with a key address (a Str) before each value's
// An address inside a list is written by write_into: the type byte, then the
// VInt of val_addr. Children are always written before the list that points
// to them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/schema/document/value.h"
#include "scrivel/schema/field.h"

namespace scrivel::schema::document {

namespace default_document {

// The kind of a value in the node buffer (Object before Array here).
enum class ValueType : std::uint8_t {
  Null = 0,
  Str = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Date = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Object = 11,
  Array = 12,
};

// Where a value lives: its kind and its offset in the node buffer (for Null
// 0, for Bool the value itself).
struct [[gnu::packed]] ValueAddr {
  ValueType type_id = ValueType::Null;
  std::uint32_t val_addr = 0;

  friend bool operator==(const ValueAddr&, const ValueAddr&) = default;
};

// Appends VInt(bytes.size()) and the bytes; returns the offset of the VInt.
std::uint32_t write_bytes_into(std::vector<std::uint8_t>& node_data, common::Bytes bytes);
// Appends the type byte and VInt(val_addr).
void write_into(std::vector<std::uint8_t>& list, ValueAddr value_addr);
// Decodes an address from the front of `list` and advances it; nothing when
// no byte is left, the type byte is above 12 or the VInt has no stop byte.
std::optional<ValueAddr> read_value_addr(common::Bytes& list);

}  // namespace default_document

using default_document::ValueAddr;

struct [[gnu::packed]] FieldValueAddr {
  std::uint16_t field = 0;
  ValueAddr value_addr;
};

class CompactDoc;
class CompactDocValue;

// The elements of an array in a CompactDoc.
class CompactDocArrayIter {
 public:
  CompactDocArrayIter(const CompactDoc* container, common::Bytes addresses)
      : container_(container), node_addresses_slice_(addresses) {}
  // The next element; nothing at the end or at an undecodable address.
  std::optional<CompactDocValue> next();

 private:
  const CompactDoc* container_;
  common::Bytes node_addresses_slice_;  // the addresses not yet consumed
};

// The (key, value) entries of an object in a CompactDoc.
class CompactDocObjectIter {
 public:
  CompactDocObjectIter(const CompactDoc* container, common::Bytes addresses)
      : container_(container), node_addresses_slice_(addresses) {}
  std::optional<ObjectEntry<CompactDocValue>> next();

 private:
  const CompactDoc* container_;
  common::Bytes node_addresses_slice_;
};

// One value of a CompactDoc; valid while the document is alive and unchanged.
class CompactDocValue {
 public:
  CompactDocValue(const CompactDoc* container, ValueAddr value_addr) : container_(container), value_addr_(value_addr) {}

  // Decodes the value. Strings, facets and bytes are borrowed from the node
  // buffer; a pre-tokenized string is parsed anew from its JSON each time.
  ReferenceValue<CompactDocArrayIter, CompactDocObjectIter> as_value() const;
  ReferenceValue<CompactDocArrayIter, CompactDocObjectIter> get_ref_value() const { return as_value(); }
  // The text of a Str value; nothing for any other kind.
  std::optional<std::string_view> as_str() const { return as_value().as_str(); }
  ValueAddr value_addr() const { return value_addr_; }

 private:
  const CompactDoc* container_;
  ValueAddr value_addr_;
};

class CompactDoc {
 public:
  // Empty, with room for 1,024 bytes of values and 4 entries.
  CompactDoc();

  // Appends `value` (anything with as_value(): an OwnedValue, a
  // CompactDocValue of another document) or a plain string under `field`. A field above 65,535
  // stops the operation ("support only up to u16::MAX field ids"). A value
  // nested deeper than MAX_VALUE_NESTING, text (a string, object key or
  // facet) that is not valid UTF-8, or a value that would take the node
  // buffer past 4 GiB, throws ScrivelError InvalidArgument and adds no entry.
  template <HasValueView V>
  void add_field_value(Field field, const V& value) {
    const std::uint16_t field_id = checked_field_id(field);
    const ValueAddr addr = add_value(value);
    field_values_.push_back(FieldValueAddr{field_id, addr});
  }
  void add_field_value(Field field, std::string_view text) {
    const std::uint16_t field_id = checked_field_id(field);
    const ValueAddr addr = add_value_leaf(ReferenceValueLeaf::str(text));
    field_values_.push_back(FieldValueAddr{field_id, addr});
  }

  // Appends the value's encoding to the node buffer; returns its address.
  template <HasValueView V>
  ValueAddr add_value(const V& value) {
    return add_value_at(value, 0);
  }
  ValueAddr add_value_leaf(const ReferenceValueLeaf& leaf);

  // The values of `field` in the order they were added.
  std::vector<CompactDocValue> get_all(Field field) const;
  std::optional<CompactDocValue> get_first(Field field) const;
  // Every (field, value) pair in the order added.
  std::vector<std::pair<Field, CompactDocValue>> iter_fields_and_values() const;

  std::span<const FieldValueAddr> field_values() const { return field_values_; }
  const std::vector<std::uint8_t>& node_data() const { return node_data_; }
  std::size_t len() const { return field_values_.size(); }
  bool is_empty() const { return field_values_.empty(); }

 private:
  friend class CompactDocValue;
  friend class CompactDocObjectIter;

  static std::uint16_t checked_field_id(Field field);
  [[noreturn]] static void fail_too_deep();
  [[noreturn]] static void fail_not_utf8();
  // The list's bytes go to the node buffer; returns (kind, offset).
  ValueAddr finish_list(default_document::ValueType type, const std::vector<std::uint8_t>& list);

  template <typename V>
  ValueAddr add_value_at(const V& value, std::size_t depth) {
    auto view = value.as_value();
    if (const ReferenceValueLeaf* leaf = view.as_leaf()) return add_value_leaf(*leaf);
    if (depth >= MAX_VALUE_NESTING) fail_too_deep();
    std::vector<std::uint8_t> list;
    if (auto* array = view.as_array()) {
      while (auto element = array->next()) default_document::write_into(list, add_value_at(*element, depth + 1));
      return finish_list(default_document::ValueType::Array, list);
    }
    auto* object = view.as_object();
    while (auto entry = object->next()) {
      const ValueAddr key = add_value_leaf(ReferenceValueLeaf::str(entry->key));
      const ValueAddr val = add_value_at(entry->value, depth + 1);
      default_document::write_into(list, key);
      default_document::write_into(list, val);
    }
    return finish_list(default_document::ValueType::Object, list);
  }

  std::vector<std::uint8_t> node_data_;       // the encoded values
  std::vector<FieldValueAddr> field_values_;  // one per field value, in order added
};

}  // namespace scrivel::schema::document
