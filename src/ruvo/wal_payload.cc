/*
 * Turns mutations into the byte payloads of log records and back. Each encoder checks its limits
 * first and then appends the fields in the order in which the matching decoder reads them, so a
 * change to one side needs the same change on the other. Decoders walk a bounded reader from front
 * to back and copy what they find into the result. A broken limit is InvalidData when it is read
 * and InvalidInput when it is about to be written, with the same wording.
 */
#include "src/ruvo/wal_payload.h"

#include "src/base/endian.h"
#include "src/base/utf8.h"
#include "src/ruvo/error.h"
#include "src/ruvo/wal.h"

namespace ruvonex::ruvo::wal {

// The largest insert record the encoder accepts fits the log's record limit.
static_assert(std::uint64_t{4} + MAX_STRING_ID_LEN + 1 + 4 + std::uint64_t{4} * MAX_VECTOR_DIM + 4 +
                  MAX_METADATA_LEN + 4 + MAX_TEXT_LEN <=
              MAX_ENTRY_DATA_LEN);

namespace {

// Builds the message both directions share, for example "String ID length 65537 exceeds maximum
// 65536". Tests compare these texts exactly.
std::string exceeds(std::string_view what, std::uint64_t value, std::uint64_t max) {
  return std::string(what) + " " + std::to_string(value) + " exceeds maximum " +
         std::to_string(max);
}

// Handed to each reader as its handler for a short read, so the decoders below take fields without
// checking what is left.
[[noreturn]] void payload_ends(const base::ShortRead&) {
  throw RuvoError(ErrorKind::UnexpectedEof, EOF_MESSAGE);
}

// A read position over one payload.
base::ByteReader payload_reader(std::span<const std::uint8_t> payload) {
  return base::ByteReader(payload, payload_ends);
}

// A zero length gives nullopt, so absent and empty metadata are the same after decoding.
std::optional<std::vector<std::uint8_t>> read_metadata(base::ByteReader& c, std::string_view what) {
  const std::uint32_t m = c.u32();
  if (m == 0) return std::nullopt;
  // Tested before the bytes are taken, so an oversized length is reported as such even when the
  // payload is also too short for it.
  if (m > MAX_METADATA_LEN) {
    throw RuvoError(ErrorKind::InvalidData, exceeds(what, m, MAX_METADATA_LEN));
  }
  auto bytes = c.take(m);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void check_string(std::string_view s) {
  if (s.size() > MAX_STRING_ID_LEN) {
    throw RuvoError(ErrorKind::InvalidInput,
                    exceeds("String ID length", s.size(), MAX_STRING_ID_LEN));
  }
}

void check_metadata(std::size_t length, std::string_view what) {
  if (length > MAX_METADATA_LEN) {
    throw RuvoError(ErrorKind::InvalidInput, exceeds(what, length, MAX_METADATA_LEN));
  }
}

// The length comes first, so the UTF-8 scan runs over at most MAX_TEXT_LEN bytes.
void check_text(std::string_view text) {
  if (text.size() > MAX_TEXT_LEN) {
    throw RuvoError(ErrorKind::InvalidInput, exceeds("Text length", text.size(), MAX_TEXT_LEN));
  }
  if (!base::is_valid_utf8(text)) {
    throw RuvoError(ErrorKind::InvalidInput, "invalid utf-8 sequence in text");
  }
}

// The text after an insert's metadata: a string of at most MAX_TEXT_LEN
// UTF-8 bytes.
std::string read_text(base::ByteReader& c) {
  const std::uint32_t length = c.u32();
  if (length > MAX_TEXT_LEN) {
    throw RuvoError(ErrorKind::InvalidData, exceeds("Text length", length, MAX_TEXT_LEN));
  }
  auto bytes = c.take(length);
  std::string text(bytes.begin(), bytes.end());
  if (!base::is_valid_utf8(text)) {
    throw RuvoError(ErrorKind::InvalidData, "invalid utf-8 sequence in text");
  }
  return text;
}

// The cast to u32 loses nothing as long as the caller has checked the length against its limit,
// which every encoder does before its first write.
void put_string(std::vector<std::uint8_t>* out, std::string_view s) {
  base::append_le(out, static_cast<std::uint32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

}  // namespace

// Leaves the cursor just past the string, so calls can be chained for records with several ids. A
// zero length is accepted and gives an empty string.
std::string read_string_id(base::ByteReader& cursor) {
  const std::uint32_t length = cursor.u32();
  if (length > MAX_STRING_ID_LEN) {
    throw RuvoError(ErrorKind::InvalidData,
                    exceeds("String ID length", length, MAX_STRING_ID_LEN));
  }
  auto bytes = cursor.take(length);
  std::string s(bytes.begin(), bytes.end());
  if (!base::is_valid_utf8(s)) {
    throw RuvoError(ErrorKind::InvalidData, "invalid utf-8 sequence in string id");
  }
  return s;
}

WalInsertData parse_wal_insert(std::span<const std::uint8_t> payload) {
  base::ByteReader c = payload_reader(payload);
  WalInsertData d;
  d.id = read_string_id(c);
  // The value is not looked at, but the byte must be consumed or the component count would be read
  // one byte early.
  c.u8();  // reserved byte
  const std::uint32_t n = c.u32();
  if (n > MAX_VECTOR_DIM) {
    throw RuvoError(ErrorKind::InvalidData, exceeds("Vector dimension", n, MAX_VECTOR_DIM));
  }
  // Taken before the vector is resized, so a count that the payload cannot back fails without
  // allocating for it.
  auto raw = c.take(std::size_t{n} * 4);
  d.vector.resize(n);
  // Loaded one by one because the floats need not be aligned: after the id "a" they start at byte
  // 4 + 1 + 1 + 4 = 10.
  for (std::uint32_t i = 0; i < n; ++i) d.vector[i] = base::load_le<float>(raw.data() + 4 * i);
  d.metadata = read_metadata(c, "Metadata length");
  // No bytes left means no text, while four zero bytes mean an empty one. One to three leftover
  // bytes fail as a cut length.
  if (c.remaining() != 0) d.text = read_text(c);
  return d;
}

WalDeleteData parse_wal_delete(std::span<const std::uint8_t> payload) {
  base::ByteReader c = payload_reader(payload);
  return WalDeleteData{read_string_id(c)};
}

WalInsertEdgeData parse_wal_insert_edge(std::span<const std::uint8_t> payload) {
  base::ByteReader c = payload_reader(payload);
  WalInsertEdgeData d;
  d.from_id = read_string_id(c);
  d.to_id = read_string_id(c);
  d.edge_type = read_string_id(c);
  d.weight = c.f32();
  d.metadata = read_metadata(c, "Edge metadata length");
  return d;
}

WalDeleteEdgeData parse_wal_delete_edge(std::span<const std::uint8_t> payload) {
  base::ByteReader c = payload_reader(payload);
  WalDeleteEdgeData d;
  d.from_id = read_string_id(c);
  d.to_id = read_string_id(c);
  d.edge_type = read_string_id(c);
  return d;
}

// Takes lengths where a length is enough, so a caller can ask before building a record. The text
// itself is needed for its UTF-8 check.
void check_insert_limits(std::string_view id, std::size_t dimensions, std::size_t metadata_len,
                         std::optional<std::string_view> text) {
  check_string(id);
  if (dimensions > MAX_VECTOR_DIM) {
    throw RuvoError(ErrorKind::InvalidInput, exceeds("Vector dimension", dimensions, MAX_VECTOR_DIM));
  }
  check_metadata(metadata_len, "Metadata length");
  if (text) check_text(*text);
}

std::vector<std::uint8_t> encode_wal_insert(std::string_view id, std::span<const float> vector,
                                            std::string_view metadata_json,
                                            std::optional<std::string_view> text) {
  check_insert_limits(id, vector.size(), metadata_json.size(), text);
  std::vector<std::uint8_t> out;
  // The 13 is 4 for the id length, 1 reserved, 4 for the component count and 4 for the metadata
  // length. The id "a" with one component and no metadata takes 1 + 4 + 0 + 13 = 18 bytes.
  out.reserve(id.size() + 4 * vector.size() + metadata_json.size() + 13 +
              (text ? text->size() + 4 : 0));
  put_string(&out, id);
  out.push_back(0);
  base::append_le(&out, static_cast<std::uint32_t>(vector.size()));
  for (float v : vector) base::append_le(&out, v);
  // Written even when empty, as a zero length, because the decoder expects this field before any
  // text.
  put_string(&out, metadata_json);
  if (text) put_string(&out, *text);
  return out;
}

std::vector<std::uint8_t> encode_wal_delete(std::string_view id) {
  check_string(id);
  std::vector<std::uint8_t> out;
  out.reserve(id.size() + 4);
  put_string(&out, id);
  return out;
}

std::vector<std::uint8_t> encode_wal_insert_edge(std::string_view from_id, std::string_view to_id,
                                                 std::string_view edge_type, float weight,
                                                 std::span<const std::uint8_t> metadata) {
  check_string(from_id);
  check_string(to_id);
  check_string(edge_type);
  check_metadata(metadata.size(), "Edge metadata length");
  std::vector<std::uint8_t> out;
  // The 20 is four length prefixes and the f32 weight.
  out.reserve(from_id.size() + to_id.size() + edge_type.size() + metadata.size() + 20);
  put_string(&out, from_id);
  put_string(&out, to_id);
  put_string(&out, edge_type);
  base::append_le(&out, weight);
  // The same layout as put_string, spelled out because the metadata arrives as bytes and not as a
  // string view.
  base::append_le(&out, static_cast<std::uint32_t>(metadata.size()));
  out.insert(out.end(), metadata.begin(), metadata.end());
  return out;
}

std::vector<std::uint8_t> encode_wal_delete_edge(std::string_view from_id, std::string_view to_id,
                                                 std::string_view edge_type) {
  check_string(from_id);
  check_string(to_id);
  check_string(edge_type);
  std::vector<std::uint8_t> out;
  out.reserve(from_id.size() + to_id.size() + edge_type.size() + 12);
  put_string(&out, from_id);
  put_string(&out, to_id);
  put_string(&out, edge_type);
  return out;
}

}  // namespace ruvonex::ruvo::wal
