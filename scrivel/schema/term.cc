/*
 * Builds, reads and prints terms: a type code followed by a value, encoded so that comparing bytes
 * compares values. The from_ functions start from a placeholder term, set its field and type, then
 * append the payload; the as_ accessors undo the encoding and give nothing when type or size does
 * not fit. JSON terms nest the same layout: a path prefix is built first, a leaf with its own type
 * code is appended to it, and reading splits the two at the end-of-path byte.
 */
#include "scrivel/schema/term.h"

#include <bit>
#include <cstdio>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/json_path_writer.h"
#include "scrivel/common/num_mapping.h"
#include "scrivel/common/panic.h"
#include "scrivel/schema/schema.h"
#include "src/base/endian.h"

namespace scrivel::schema {
namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// Loads little-endian and swaps, which gives the big-endian value. It reads 8 bytes without a
// check, so the caller has to make sure of the length, as fixed_u64 does.
std::uint64_t load_u64_be(std::string_view bytes) {
  return __builtin_bswap64(ruvonex::base::load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(bytes.data())));
}

// Prints the bytes in decimal: 0x0a 0xff gives [10, 255]. The cast to an unsigned byte keeps 0xff
// from coming out as a negative number.
std::string hex_bytes(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(static_cast<std::uint8_t>(bytes[i]));
  }
  return out + "]";
}

// Writes eight hex groups without the :: shortening, so the loopback address prints as
// 0:0:0:0:0:0:0:1. A group needs at most a colon, four digits and the terminator, six of the
// buffer's eight bytes.
std::string ip_text(const Ipv6Addr& ip) {
  std::string out;
  char group[8];
  for (std::size_t i = 0; i < 16; i += 2) {
    std::snprintf(group, sizeof group, "%s%x", i == 0 ? "" : ":", (ip[i] << 8) | ip[i + 1]);
    out += group;
  }
  return out;
}

}  // namespace

std::vector<std::string> split_json_path(std::string_view path) {
  // Starting with one empty segment makes segments.back() valid from the first byte and gives an
  // empty path one segment.
  std::vector<std::string> segments(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      // ++i steps over the escaped byte, so a dot after a backslash does not split. In a\\.b the
      // two backslashes give one literal backslash, and the dot then splits.
      if (i + 1 < path.size()) segments.back().push_back(path[++i]);
    } else if (path[i] == '.') {
      segments.emplace_back();
    } else {
      segments.back().push_back(path[i]);
    }
  }
  return segments;
}

// ---- ValueBytes ----

Type ValueBytes::typ() const {
  const std::optional<Type> type = Type::from_code(typ_code());
  if (!type) common::panic("The term has an invalid type code");
  return *type;
}

std::optional<std::uint64_t> ValueBytes::fixed_u64(Type type) const {
  // Nine bytes are the type code and the 8-byte value; load_u64_be depends on this check. The
  // caller gets the raw bits and undoes its type's own mapping.
  if (typ_code() != type.to_code() || bytes_.size() != 9) return std::nullopt;
  return load_u64_be(value_bytes_payload());
}

std::optional<std::string_view> ValueBytes::as_str() const {
  if (typ_code() != Type(Type::Str).to_code()) return std::nullopt;
  return value_bytes_payload();
}

std::optional<std::uint64_t> ValueBytes::as_u64() const { return fixed_u64(Type::U64); }

std::optional<std::int64_t> ValueBytes::as_i64() const {
  // The stored bits are the order-preserving form and have to be mapped back: the value 0 is
  // stored as 2^63.
  if (const auto v = fixed_u64(Type::I64)) return common::u64_to_i64(*v);
  return std::nullopt;
}

std::optional<double> ValueBytes::as_f64() const {
  if (const auto v = fixed_u64(Type::F64)) return common::u64_to_f64(*v);
  return std::nullopt;
}

std::optional<bool> ValueBytes::as_bool() const {
  if (const auto v = fixed_u64(Type::Bool)) return *v != 0;
  return std::nullopt;
}

std::optional<common::DateTime> ValueBytes::as_date() const {
  if (const auto v = fixed_u64(Type::Date)) return common::DateTime::from_timestamp_nanos(common::u64_to_i64(*v));
  return std::nullopt;
}

std::optional<std::string_view> ValueBytes::as_facet() const {
  if (typ_code() != Type(Type::Facet).to_code()) return std::nullopt;
  return value_bytes_payload();
}

std::optional<std::string_view> ValueBytes::as_bytes() const {
  if (typ_code() != Type(Type::Bytes).to_code()) return std::nullopt;
  return value_bytes_payload();
}

std::optional<Ipv6Addr> ValueBytes::as_ip_addr() const {
  // 17 is the type code plus 16 octets, which is why the copy below reads from index i + 1.
  if (typ_code() != Type(Type::IpAddr).to_code() || bytes_.size() != 17) return std::nullopt;
  Ipv6Addr ip;
  for (std::size_t i = 0; i < 16; ++i) ip[i] = static_cast<std::uint8_t>(bytes_[i + 1]);
  return ip;
}

std::optional<std::pair<std::string_view, ValueBytes>> ValueBytes::as_json() const {
  if (typ_code() != Type(Type::Json).to_code()) return std::nullopt;
  const std::string_view payload = value_bytes_payload();
  // The first end-of-path byte is the one that counts, because a leaf may hold zero bytes of its
  // own: the u64 leaf 1 has seven of them before its last byte.
  const std::size_t end = payload.find(common::JsonPathWriter::END_OF_PATH);
  // A leaf needs at least its own type code after the end of the path.
  if (end == std::string_view::npos || end + 1 >= payload.size()) return std::nullopt;
  // Both parts are views into the same bytes as this one and are valid just as long.
  return std::pair(payload.substr(0, end), ValueBytes(payload.substr(end + 1)));
}

std::optional<ValueBytes> ValueBytes::as_json_value_bytes() const {
  if (const auto json = as_json()) return json->second;
  return std::nullopt;
}

std::string ValueBytes::debug() const {
  // Uses from_code instead of typ(), which would stop the operation, so that a term with an
  // unknown code can still be printed.
  const std::optional<Type> type = Type::from_code(typ_code());
  if (!type) return "type=invalid code " + std::to_string(typ_code()) + ", " + hex_bytes(value_bytes_payload());
  std::string out = "type=" + std::string(type->name()) + ", ";
  // Stays empty when an accessor rejects the payload, for example a U64 with three value bytes;
  // the return line then prints malformed and the raw bytes.
  std::optional<std::string> value;
  switch (*type) {
    // as_str fails just on a type mismatch, which the switch has ruled out, so its result can be
    // dereferenced unchecked; the same goes for Facet and Bytes. The fixed-size types can still
    // fail on length and are tested.
    case Type::Str: value = common::debug_quoted(*as_str()); break;
    case Type::U64:
      if (const auto v = as_u64()) value = std::to_string(*v);
      break;
    case Type::I64:
      if (const auto v = as_i64()) value = std::to_string(*v);
      break;
    case Type::F64:
      if (const auto v = as_f64()) value = std::to_string(*v);
      break;
    case Type::Bool:
      if (const auto v = as_bool()) value = *v ? "true" : "false";
      break;
    case Type::Date:
      if (const auto v = as_date()) value = v->debug();
      break;
    case Type::Facet: value = Facet::from_encoded(std::string(*as_facet())).to_string(); break;
    case Type::Bytes: value = hex_bytes(*as_bytes()); break;
    case Type::IpAddr:
      if (const auto v = as_ip_addr()) value = ip_text(*v);
      break;
    case Type::Json:
      if (const auto json = as_json()) {
        // The separators are replaced in a copy, since the view points at the term's own bytes.
        std::string path(json->first);
        common::replace_in_place(common::JsonPathWriter::SEGMENT_SEPARATOR, '.',
                                 std::span(reinterpret_cast<std::uint8_t*>(path.data()), path.size()));
        // The leaf prints itself through this same function. A nested view is shorter than the one
        // that holds it, so the recursion ends.
        value = "path=" + path + ", " + json->second.debug();
      }
      break;
  }
  return out + (value ? *value : "malformed " + hex_bytes(value_bytes_payload()));
}

// ---- Term ----

Term Term::with_capacity(std::size_t capacity) {
  std::string bytes;
  // One byte more than asked for leaves room for the type code, so the announced value bytes fit
  // without growing the string.
  bytes.reserve(capacity + 1);
  // The placeholder keeps bytes_ from being empty, which typ_code() and serialized_value_payload()
  // rely on; set_field_and_type overwrites it.
  bytes.push_back('\0');
  return Term(Field(0), std::move(bytes));
}

Term Term::with_type_and_field(Type type, Field field) {
  return Term(field, std::string(1, static_cast<char>(type.to_code())));
}

Term Term::with_bytes_and_field_and_payload(Type type, Field field, std::string_view bytes) {
  Term term = with_capacity(bytes.size());
  // Has to come before the payload, because set_field_and_type refuses a term that already has
  // value bytes.
  term.set_field_and_type(field, type);
  term.append_bytes(bytes);
  return term;
}

// The reverse of load_u64_be. The highest byte goes first, so 1 and 256, ending in 00 01 and 01
// 00, compare as bytes in the order of the numbers.
void Term::append_u64_be(std::uint64_t value) {
  std::uint8_t buf[8];
  ruvonex::base::store_le<std::uint64_t>(buf, __builtin_bswap64(value));
  bytes_.append(reinterpret_cast<const char*>(buf), 8);
}

Term Term::fixed(Type type, Field field, std::uint64_t value) {
  Term term = with_capacity(8);
  term.set_field_and_type(field, type);
  term.append_u64_be(value);
  return term;
}

Term Term::from_field_text(Field field, std::string_view text) {
  return with_bytes_and_field_and_payload(Type::Str, field, text);
}
Term Term::from_field_u64(Field field, std::uint64_t value) { return fixed(Type::U64, field, value); }
// The mapping makes negative values sort first: -1 becomes 2^63 - 1, just below 2^63 for 0.
Term Term::from_field_i64(Field field, std::int64_t value) {
  return fixed(Type::I64, field, common::i64_to_u64(value));
}
Term Term::from_field_f64(Field field, double value) { return fixed(Type::F64, field, common::f64_to_u64(value)); }
Term Term::from_field_bool(Field field, bool value) { return fixed(Type::Bool, field, value ? 1 : 0); }
Term Term::from_field_date(Field field, common::DateTime date) {
  return fixed(Type::Date, field, common::i64_to_u64(date.into_timestamp_nanos()));
}
// 1.5 s, held as 1500000000 ns, becomes 1 s, and -1.5 s becomes -1 s rather than -2 s. A search
// term has to be rounded as the indexed one was, or the bytes differ and the lookup misses.
Term Term::from_field_date_for_search(Field field, common::DateTime date) {
  // Integer division rounds toward zero, toward the epoch for earlier instants.
  const std::int64_t seconds = date.into_timestamp_nanos() / NANOS_PER_SECOND;
  return from_field_date(field, common::DateTime::from_timestamp_nanos(seconds * NANOS_PER_SECOND));
}
Term Term::from_facet(Field field, const Facet& facet) {
  return with_bytes_and_field_and_payload(Type::Facet, field, facet.encoded_str());
}
Term Term::from_field_bytes(Field field, std::string_view bytes) {
  return with_bytes_and_field_and_payload(Type::Bytes, field, bytes);
}
Term Term::from_field_ip_addr(Field field, const Ipv6Addr& ip) {
  return with_bytes_and_field_and_payload(Type::IpAddr, field,
                                          std::string_view(reinterpret_cast<const char*>(ip.data()), ip.size()));
}

Term Term::from_field_json_path(Field field, std::string_view path, bool expand_dots) {
  common::JsonPathWriter writer = common::JsonPathWriter::with_expand_dots(expand_dots);
  // Segments are pushed with their escapes removed: a\.b.c gives a.b and c. Whether the dot left
  // inside a.b separates as well depends on the writer's expand_dots setting.
  for (const std::string& segment : split_json_path(path)) writer.push(segment);
  // Must follow the last segment and precede the leaf: as_json and get_full_path look for this
  // byte to tell where the path stops.
  writer.set_end();
  return with_bytes_and_field_and_payload(Type::Json, field, writer.as_str());
}

void Term::set_field_and_type(Field field, Type type) {
  // Changing the type of a term with a value would leave bytes in the old type's encoding, so that
  // is refused. To reuse such a term, call clear_with_type first.
  if (!is_empty()) common::panic("assertion failed: self.is_empty()");
  field_ = field;
  bytes_[0] = static_cast<char>(type.to_code());
}

// Drops the value bytes but leaves the field as it was.
void Term::clear_with_type(Type type) { bytes_.assign(1, static_cast<char>(type.to_code())); }

// Appends behind the existing bytes and leaves the type code at the front alone: after a JSON
// prefix the term stays Json, and the code pushed here belongs to the leaf.
void Term::append_type_and_str(std::string_view text) {
  bytes_.push_back(static_cast<char>(Type(Type::Str).to_code()));
  bytes_.append(text);
}
void Term::append_type_and_u64(std::uint64_t value) {
  bytes_.push_back(static_cast<char>(Type(Type::U64).to_code()));
  append_u64_be(value);
}
void Term::append_type_and_i64(std::int64_t value) {
  bytes_.push_back(static_cast<char>(Type(Type::I64).to_code()));
  append_u64_be(common::i64_to_u64(value));
}
void Term::append_type_and_f64(double value) {
  bytes_.push_back(static_cast<char>(Type(Type::F64).to_code()));
  append_u64_be(common::f64_to_u64(value));
}
// Writes eight bytes rather than one, because as_bool reads through fixed_u64, which rejects other
// sizes.
void Term::append_type_and_bool(bool value) {
  bytes_.push_back(static_cast<char>(Type(Type::Bool).to_code()));
  append_u64_be(value ? 1 : 0);
}
// Writes the full nanoseconds. Unlike from_field_date_for_search it truncates nothing, so a caller
// that needs whole seconds has to round first.
void Term::append_type_and_date(common::DateTime date) {
  bytes_.push_back(static_cast<char>(Type(Type::Date).to_code()));
  append_u64_be(common::i64_to_u64(date.into_timestamp_nanos()));
}

std::string Term::get_full_path(const Schema& schema) const {
  std::string path = schema.get_field_entry(field_).name();
  // Compares the raw code, as typ() would stop the operation on an unknown one.
  if (value().typ_code() == Type(Type::Json).to_code()) {
    // Also a bare prefix without its leaf.
    const std::string_view payload = serialized_value_payload();
    // Without an end-of-path byte find gives npos, and substr then takes the entire payload.
    // as_json would not do here, since it wants a leaf after the path.
    std::string json_path(payload.substr(0, payload.find(common::JsonPathWriter::END_OF_PATH)));
    common::replace_in_place(common::JsonPathWriter::SEGMENT_SEPARATOR, '.',
                             std::span(reinterpret_cast<std::uint8_t*>(json_path.data()), json_path.size()));
    path += "." + json_path;
  }
  return path;
}

// Shows the field by number, because a term holds no schema to take the name from; get_full_path
// is given one for that.
std::string Term::debug() const {
  return "Term(field=" + std::to_string(field_.field_id()) + ", " + value().debug() + ")";
}

}  // namespace scrivel::schema
