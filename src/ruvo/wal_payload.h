// The payloads of the write-ahead log's records: their encoders, used when a
// mutation is logged, and their decoders, used by the replay at open.
//
// A string is a u32 byte length followed by UTF-8 bytes; every integer and
// f32 is little-endian. The decoders throw RuvoError (UnexpectedEof "failed to
// fill whole buffer" for a field that runs past the payload, InvalidData for a
// limit or UTF-8 violation); bytes after the last field are ignored.
//
// Format: docs/storage_format.md
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/byte_reader.h"

namespace ruvonex::ruvo::wal {

inline constexpr std::uint32_t MAX_STRING_ID_LEN = 65536;
inline constexpr std::uint32_t MAX_VECTOR_DIM = 1048576;
inline constexpr std::uint32_t MAX_METADATA_LEN = 16777216;
// Keeps the largest insert record within the log's 104,857,600-byte record
// limit, so that no acknowledged insert makes the log unreadable.
inline constexpr std::uint32_t MAX_TEXT_LEN = 67108864;

struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  std::optional<std::vector<std::uint8_t>> metadata;  // JSON text; absent when empty
  // The record's text for the text index; absent when the insert carried
  // none (an empty text is present and empty).
  std::optional<std::string> text;
};

struct WalDeleteData {
  std::string id;
};

struct WalInsertEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 0;
  std::optional<std::vector<std::uint8_t>> metadata;  // absent when empty
};

struct WalDeleteEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
};

// One length-prefixed string of at most MAX_STRING_ID_LEN bytes: "String ID
// length {} exceeds maximum {}" above it.
std::string read_string_id(base::ByteReader& cursor);

WalInsertData parse_wal_insert(std::span<const std::uint8_t> payload);
WalDeleteData parse_wal_delete(std::span<const std::uint8_t> payload);
WalInsertEdgeData parse_wal_insert_edge(std::span<const std::uint8_t> payload);
WalDeleteEdgeData parse_wal_delete_edge(std::span<const std::uint8_t> payload);

// Refuses (RuvoError InvalidInput, with the decoders' messages) an insert
// record that the decoder would skip: an id longer than MAX_STRING_ID_LEN
// bytes, more than MAX_VECTOR_DIM components, more than MAX_METADATA_LEN
// bytes of metadata text, or a text longer than MAX_TEXT_LEN bytes or not
// UTF-8. The records snapshot holds the same limits for what it stores.
void check_insert_limits(std::string_view id, std::size_t dimensions, std::size_t metadata_len,
                         std::optional<std::string_view> text = std::nullopt);

// The encoders refuse (RuvoError InvalidInput, with the decoders' messages)
// what the decoders would refuse, so that no acknowledged record is skipped
// at replay.
//
// An insert's text follows its metadata as one more string. A record
// without text ends after the metadata, exactly as records written before
// text was logged, and readers that know no text ignore the bytes after the
// metadata.
std::vector<std::uint8_t> encode_wal_insert(std::string_view id, std::span<const float> vector,
                                            std::string_view metadata_json,
                                            std::optional<std::string_view> text = std::nullopt);
std::vector<std::uint8_t> encode_wal_delete(std::string_view id);
std::vector<std::uint8_t> encode_wal_insert_edge(std::string_view from_id, std::string_view to_id,
                                                 std::string_view edge_type, float weight,
                                                 std::span<const std::uint8_t> metadata);
std::vector<std::uint8_t> encode_wal_delete_edge(std::string_view from_id, std::string_view to_id,
                                                 std::string_view edge_type);

}  // namespace ruvonex::ruvo::wal
