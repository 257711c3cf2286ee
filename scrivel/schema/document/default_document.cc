/*
 * Keeps all values of a document in one byte buffer and reads them back by address. A ValueAddr
 * pairs a type with a 32-bit number, mostly an offset into the buffer. Arrays and objects are
 * length-prefixed lists of such addresses in the same buffer, so children are written before the
 * list that names them. Reading starts at an address, and as_value() returns a leaf or an iterator
 * that resolves children one at a time. Unacceptable input throws invalid_argument, while a buffer
 * that cannot be read back panics as a broken invariant.
 */
#include "scrivel/schema/document/default_document.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "scrivel/common/panic.h"
#include "scrivel/common/serialize.h"
#include "scrivel/error/error.h"
#include "src/base/bytes.h"
#include "src/base/endian.h"
#include "src/base/utf8.h"

namespace scrivel::schema::document {
namespace default_document {
namespace {

constexpr std::uint64_t MAX_NODE_BYTES = std::numeric_limits<std::uint32_t>::max();

// The node buffer may grow to at most 4 GiB, so that every address and length
// in it fits 32 bits.
void check_room(const std::vector<std::uint8_t>& node_data, std::uint64_t more) {
  // Runs before anything is appended, so a refused value leaves the buffer unchanged. The limit
  // itself is allowed: at 4,294,967,290 bytes, 5 more pass and 6 more throw.
  if (node_data.size() + more > MAX_NODE_BYTES) {
    throw error::ScrivelError::invalid_argument("the values of one document take more than 4 GiB");
  }
}

}  // namespace

std::uint32_t write_bytes_into(std::vector<std::uint8_t>& node_data, common::Bytes bytes) {
  // Room is asked for the longest possible length prefix, since its real size depends on the
  // length.
  check_room(node_data, bytes.size() + common::VInt::MAX_LEN);
  const auto start = static_cast<std::uint32_t>(node_data.size());
  common::VInt::serialize_into_vec(bytes.size(), &node_data);
  node_data.insert(node_data.end(), bytes.begin(), bytes.end());
  // The address is that of the length prefix, not of the first content byte; read_prefixed()
  // expects exactly this.
  return start;
}

// One list entry is a type byte followed by the address as a VInt. Entries vary in size, so a list
// can only be walked from its front, not indexed.
void write_into(std::vector<std::uint8_t>& list, ValueAddr value_addr) {
  list.push_back(static_cast<std::uint8_t>(value_addr.type_id));
  common::VInt::serialize_into_vec(value_addr.val_addr, &list);
}

// Takes one entry off the front of the list. The end of the list, a type byte above Array's and an
// unreadable address all give nothing, and the list then stays where it was.
std::optional<ValueAddr> read_value_addr(common::Bytes& list) {
  if (list.empty() || list.front() > static_cast<std::uint8_t>(ValueType::Array)) return std::nullopt;
  const auto type = static_cast<ValueType>(list.front());
  // Decoding advances this copy; the caller's view moves only once the whole entry has been read.
  common::Bytes rest = list.subspan(1);
  try {
    const std::uint64_t addr = common::VInt::deserialize_u64(rest);
    list = rest;
    return ValueAddr{type, static_cast<std::uint32_t>(addr)};
  } catch (const common::IoError&) {
    return std::nullopt;
  }
}

}  // namespace default_document

namespace {

using ruvonex::base::bytes_of;
using ruvonex::base::text_of;
using Ref = ReferenceValue<CompactDocArrayIter, CompactDocObjectIter>;

// The node buffer from `addr` on. It is only ever written by CompactDoc, so an
// address outside it is a broken invariant.
common::Bytes node_from(const std::vector<std::uint8_t>& node_data, std::uint32_t addr) {
  // An address equal to the size passes and gives an empty view; the size checks and the VInt
  // decoding of the callers then reject it.
  if (addr > node_data.size()) common::panic("failed to fill whole buffer");
  return common::Bytes(node_data).subspan(addr);
}

template <typename T>
T read_fixed(const std::vector<std::uint8_t>& node_data, std::uint32_t addr) {
  const common::Bytes bytes = node_from(node_data, addr);
  if (bytes.size() < sizeof(T)) common::panic("failed to fill whole buffer");
  // Values are appended without padding, so the address may have any alignment and the number is
  // assembled from bytes.
  return ruvonex::base::load_le<T>(bytes.data());
}

// The bytes of a VInt-prefixed string, list or JSON text at `addr`.
common::Bytes read_prefixed(const std::vector<std::uint8_t>& node_data, std::uint32_t addr) {
  common::Bytes bytes = node_from(node_data, addr);
  try {
    const std::uint64_t len = common::VInt::deserialize_u64(bytes);
    // Decoding has moved the view past the prefix, so its size is what remains for the content.
    // The comparison is made in 64 bits, before the length is narrowed.
    if (len > bytes.size()) common::panic("failed to fill whole buffer");
    return bytes.first(static_cast<std::size_t>(len));
  } catch (const common::IoError& e) {
    common::panic(e.what());
  }
}

}  // namespace

// Decodes only the value itself. An array or object comes back as an iterator over a slice of the
// container's buffer, so the document must outlive it and must not gain values meanwhile, as
// growth can move the buffer.
Ref CompactDocValue::as_value() const {
  const std::vector<std::uint8_t>& node = container_->node_data_;
  const std::uint32_t addr = value_addr_.val_addr;
  using L = ReferenceValueLeaf;
  switch (value_addr_.type_id) {
    case default_document::ValueType::Null: return Ref::leaf(L::null());
    // A Bool has no bytes in the buffer: the address field holds the value itself, 1 or 0.
    case default_document::ValueType::Bool: return Ref::leaf(L::boolean(addr != 0));
    case default_document::ValueType::U64: return Ref::leaf(L::u64(read_fixed<std::uint64_t>(node, addr)));
    case default_document::ValueType::I64: return Ref::leaf(L::i64(read_fixed<std::int64_t>(node, addr)));
    case default_document::ValueType::F64: return Ref::leaf(L::f64(read_fixed<double>(node, addr)));
    case default_document::ValueType::Date:
      return Ref::leaf(L::date(common::DateTime::from_timestamp_nanos(read_fixed<std::int64_t>(node, addr))));
    case default_document::ValueType::IpAddr: {
      // The address's 128-bit number, little-endian: the octets reversed.
      const common::Bytes bytes = node_from(node, addr);
      if (bytes.size() < 16) common::panic("failed to fill whole buffer");
      Ipv6Addr ip;
      for (std::size_t i = 0; i < 16; ++i) ip[i] = bytes[15 - i];
      return Ref::leaf(L::ip_addr(ip));
    }
    case default_document::ValueType::Str: return Ref::leaf(L::str(text_of(read_prefixed(node, addr))));
    case default_document::ValueType::Facet: return Ref::leaf(L::facet(text_of(read_prefixed(node, addr))));
    case default_document::ValueType::Bytes: return Ref::leaf(L::bytes(read_prefixed(node, addr)));
    case default_document::ValueType::PreTokStr: {
      const std::string_view json = text_of(read_prefixed(node, addr));
      try {
        // The tokens are parsed from their JSON text again on each call.
        return Ref::leaf(L::pre_tok_str(PreTokenizedString::from_json(json)));
      } catch (const common::JsonReadError&) {
        common::panic("Failed to parse string data as PreTokenizedString.");
      }
    }
    case default_document::ValueType::Array: return Ref::array(CompactDocArrayIter(container_, read_prefixed(node, addr)));
    case default_document::ValueType::Object: return Ref::object(CompactDocObjectIter(container_, read_prefixed(node, addr)));
  }
  common::panic("Invalid value type id: " + std::to_string(static_cast<unsigned>(value_addr_.type_id)));
}

std::optional<CompactDocValue> CompactDocArrayIter::next() {
  const auto addr = default_document::read_value_addr(node_addresses_slice_);
  if (!addr) {
    // Clearing the slice makes the end permanent: later calls return nothing, even when the walk
    // stopped at an unreadable entry.
    node_addresses_slice_ = {};
    return std::nullopt;
  }
  return CompactDocValue(container_, *addr);
}

std::optional<ObjectEntry<CompactDocValue>> CompactDocObjectIter::next() {
  const auto key = default_document::read_value_addr(node_addresses_slice_);
  // Keys and values alternate in the list, so one step takes two entries. A key with no value
  // after it ends the walk like an empty list.
  const auto value = key ? default_document::read_value_addr(node_addresses_slice_) : std::nullopt;
  if (!value) {
    node_addresses_slice_ = {};
    return std::nullopt;
  }
  // The key is read as prefixed text straight from its address, which relies on keys having been
  // written as strings.
  const std::string_view key_text = text_of(read_prefixed(container_->node_data_, key->val_addr));
  return ObjectEntry<CompactDocValue>{key_text, CompactDocValue(container_, *value)};
}

CompactDoc::CompactDoc() {
  // Starting capacities, not limits: both vectors still grow on demand.
  node_data_.reserve(1024);
  field_values_.reserve(4);
}

std::uint16_t CompactDoc::checked_field_id(Field field) {
  // 65,535 passes and 65,536 panics; without the check the cast would turn 65,536 into field 0.
  if (field.field_id() > std::numeric_limits<std::uint16_t>::max()) {
    common::panic("support only up to u16::MAX field ids");
  }
  return static_cast<std::uint16_t>(field.field_id());
}

void CompactDoc::fail_too_deep() {
  throw error::ScrivelError::invalid_argument("document values nest deeper than " + std::to_string(MAX_VALUE_NESTING) +
                                              " arrays and objects");
}

void CompactDoc::fail_not_utf8() {
  throw error::ScrivelError::invalid_argument("document text is not valid UTF-8");
}

// Stores a finished list of entries and returns its address. The list is built in a separate
// vector because the children append to the node buffer meanwhile. For the array [7, true] in an
// empty document, the U64 takes bytes 0 to 7 and true takes none, so the list lands at address 8.
ValueAddr CompactDoc::finish_list(default_document::ValueType type, const std::vector<std::uint8_t>& list) {
  return ValueAddr{type, default_document::write_bytes_into(node_data_, list)};
}

// Appends the leaf's payload and returns where it starts. The address is not recorded here: the
// caller must put it in a list or in the field values, or the bytes stay unreachable.
ValueAddr CompactDoc::add_value_leaf(const ReferenceValueLeaf& leaf) {
  const auto start = static_cast<std::uint32_t>(node_data_.size());
  const auto append_u64 = [&](std::uint64_t bits, default_document::ValueType type) {
    default_document::check_room(node_data_, 8);
    ruvonex::base::append_le<std::uint64_t>(&node_data_, bits);
    return ValueAddr{type, start};
  };
  const auto append_bytes = [&](common::Bytes bytes, default_document::ValueType type) {
    return ValueAddr{type, default_document::write_bytes_into(node_data_, bytes)};
  };
  using K = ReferenceValueLeaf::Kind;
  switch (leaf.kind()) {
    case K::Null: return ValueAddr{default_document::ValueType::Null, 0};
    case K::Bool: return ValueAddr{default_document::ValueType::Bool, *leaf.as_bool() ? 1u : 0u};
    case K::U64: return append_u64(*leaf.as_u64(), default_document::ValueType::U64);
    // The cast keeps the two's complement bits, so -1 is written as eight 0xFF bytes and
    // read_fixed<std::int64_t>() gives -1 back.
    case K::I64: return append_u64(static_cast<std::uint64_t>(*leaf.as_i64()), default_document::ValueType::I64);
    // The raw bits of the double, matching read_fixed<double>(); the order-preserving mapping
    // belongs to the stored form only.
    case K::F64: return append_u64(std::bit_cast<std::uint64_t>(*leaf.as_f64()), default_document::ValueType::F64);
    case K::Date:
      return append_u64(static_cast<std::uint64_t>(leaf.as_datetime()->into_timestamp_nanos()), default_document::ValueType::Date);
    case K::IpAddr: {
      default_document::check_room(node_data_, 16);
      const Ipv6Addr ip = *leaf.as_ip_addr();
      // Octets go in reversed, and as_value() reverses them again.
      node_data_.insert(node_data_.end(), ip.rbegin(), ip.rend());
      return ValueAddr{default_document::ValueType::IpAddr, start};
    }
    // Stored text is read back as UTF-8; refusing it here keeps a document
    // from being written that could never be read.
    case K::Str:
      if (!ruvonex::base::is_valid_utf8(*leaf.as_str())) fail_not_utf8();
      return append_bytes(bytes_of(*leaf.as_str()), default_document::ValueType::Str);
    case K::Facet:
      if (!ruvonex::base::is_valid_utf8(*leaf.as_facet())) fail_not_utf8();
      return append_bytes(bytes_of(*leaf.as_facet()), default_document::ValueType::Facet);
    case K::Bytes: return append_bytes(*leaf.as_bytes(), default_document::ValueType::Bytes);
    case K::PreTokStr: {
      std::string json;
      try {
        json = leaf.as_pre_tokenized_text()->to_json();
      } catch (const nlohmann::json::exception&) {
        common::panic("Failed to dump PreTokenizedString to json.");
      }
      return append_bytes(bytes_of(json), default_document::ValueType::PreTokStr);
    }
  }
  common::panic("unknown leaf kind");
}

// Scans all entries and keeps their order in the document; a field without values gives an empty
// vector. The results point to this document and must not outlive it.
std::vector<CompactDocValue> CompactDoc::get_all(Field field) const {
  std::vector<CompactDocValue> values;
  for (const FieldValueAddr entry : field_values_) {
    if (entry.field == field.field_id()) values.emplace_back(this, entry.value_addr);
  }
  return values;
}

std::optional<CompactDocValue> CompactDoc::get_first(Field field) const {
  for (const FieldValueAddr entry : field_values_) {
    if (entry.field == field.field_id()) return CompactDocValue(this, entry.value_addr);
  }
  return std::nullopt;
}

// A field with several values appears once for each of them, in entry order rather than grouped by
// field.
std::vector<std::pair<Field, CompactDocValue>> CompactDoc::iter_fields_and_values() const {
  std::vector<std::pair<Field, CompactDocValue>> out;
  out.reserve(field_values_.size());
  for (const FieldValueAddr entry : field_values_) {
    out.emplace_back(Field(entry.field), CompactDocValue(this, entry.value_addr));
  }
  return out;
}

}  // namespace scrivel::schema::document
