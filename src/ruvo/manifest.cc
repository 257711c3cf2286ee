#include "src/ruvo/manifest.h"

#include <limits>
#include <stdexcept>

#include "src/base/bytes.h"
#include "src/types/compact/reader.h"
#include "src/types/compact/writer.h"

namespace ruvonex::ruvo::manifest {
namespace {

using types::compact::DecodeError;
using types::compact::Reader;
using types::compact::Writer;

constexpr std::uint32_t SEGMENT_TYPE_COUNT = 8;

void put_blob(Writer& w, std::span<const std::uint8_t> bytes) { w.put_bytes(bytes); }

void put_optional_blob(Writer& w, const std::optional<Blob>& blob) {
  w.put_option_tag(blob.has_value());
  if (blob) put_blob(w, *blob);
}

Blob read_blob(Reader& r) {
  auto b = r.bytes();
  return Blob(b.begin(), b.end());
}

std::optional<Blob> read_optional_blob(Reader& r) {
  if (!r.option_tag()) return std::nullopt;
  return read_blob(r);
}

}  // namespace

void RecordTableEncoder::List::start_entry() {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("Manifest exceeds u32::MAX bytes");
  }
  starts.push_back(static_cast<std::uint32_t>(bytes.size()));
}

void RecordTableEncoder::reserve(std::size_t ids, std::size_t metadata) {
  // An entry of a short id or of an empty object takes about 8 bytes.
  constexpr std::size_t ENTRY_BYTES = 8;
  for (List* list : {&ids_, &reverse_}) {
    list->starts.reserve(ids);
    list->bytes.reserve(ids * ENTRY_BYTES);
  }
  metadata_.starts.reserve(metadata);
  metadata_slots_.reserve(metadata);
  metadata_.bytes.reserve(metadata * ENTRY_BYTES);
}

void RecordTableEncoder::add_id(std::string_view id, std::uint32_t slot) {
  if (ids_.starts.empty() || slot > max_slot_) max_slot_ = slot;
  ids_.start_entry();
  Writer ids(&ids_.bytes);
  ids.put_string(id);
  ids.put_varint(slot);
  reverse_.start_entry();
  Writer reverse(&reverse_.bytes);
  reverse.put_varint(slot);
  reverse.put_string(id);
}

void RecordTableEncoder::add_metadata(std::uint32_t slot, std::string_view json) {
  metadata_.start_entry();
  metadata_slots_.push_back(slot);
  Writer w(&metadata_.bytes);
  w.put_varint(slot);
  w.put_string(json);
}

void RecordTableEncoder::add_metadata_entry(std::uint32_t slot, std::span<const std::uint8_t> entry) {
  metadata_.start_entry();
  metadata_slots_.push_back(slot);
  metadata_.bytes.insert(metadata_.bytes.end(), entry.begin(), entry.end());
}

void RecordTableEncoder::List::put_reversed(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + bytes.size());
  std::size_t end = bytes.size();
  for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*start),
               bytes.begin() + static_cast<std::ptrdiff_t>(end));
    end = *start;
  }
}

namespace {

// Every field of the manifest in declaration order; put_table writes the
// record table's three maps.
// table_bytes: about what put_table writes, so that the output is sized once.
template <typename PutTable>
std::vector<std::uint8_t> encode_fields(const RuvoManifest& m, std::size_t table_bytes, PutTable&& put_table) {
  const std::vector<std::uint8_t> deleted = portable_bitmap_bytes(m.deleted);
  std::size_t blobs = 0;
  for (const std::optional<Blob>* blob :
       {&m.metadata_index, &m.multivec_offsets, &m.sparse_index_bytes, &m.edge_store_bytes}) {
    if (*blob) blobs += (*blob)->size() + 10;
  }
  std::vector<std::uint8_t> out;
  out.reserve(table_bytes + deleted.size() + blobs + 32 * (m.nodes.size() + m.config.size()) + 64);
  Writer w(&out);
  w.put_count(m.nodes.size());
  for (const auto& n : m.nodes) {
    w.put_varint(n.offset);
    w.put_varint(n.length);
    w.put_enum(static_cast<std::uint32_t>(n.segment_type) - 1);
  }
  w.put_option_tag(m.prev_manifest.has_value());
  if (m.prev_manifest) w.put_varint(*m.prev_manifest);
  w.put_varint(m.max_node_id);
  put_blob(w, deleted);
  put_table(w, out);
  put_optional_blob(w, m.metadata_index);
  w.put_count(m.config.size());
  for (const auto& [key, value] : m.config) {
    w.put_string(key);
    w.put_varint(value);
  }
  put_optional_blob(w, m.multivec_offsets);
  put_optional_blob(w, m.sparse_index_bytes);
  put_optional_blob(w, m.edge_store_bytes);
  return out;
}

}  // namespace

std::vector<std::uint8_t> RuvoManifest::encode() const {
  return encode_fields(*this, 0, [&](Writer& w, std::vector<std::uint8_t>&) {
    w.put_count(id_to_index.size());
    for (const auto& [id, slot] : id_to_index) {
      w.put_string(id);
      w.put_varint(slot);
    }
    w.put_count(index_to_id.size());
    for (const auto& [slot, id] : index_to_id) {
      w.put_varint(slot);
      w.put_string(id);
    }
    w.put_count(metadata.size());
    for (const auto& [slot, json] : metadata) {
      w.put_varint(slot);
      w.put_string(json);
    }
  });
}

std::vector<std::uint8_t> RuvoManifest::encode(const RecordTableEncoder& table,
                                               std::size_t* metadata_entries_at) const {
  const std::size_t table_bytes =
      table.ids_.bytes.size() + table.reverse_.bytes.size() + table.metadata_.bytes.size() + 30;
  return encode_fields(*this, table_bytes, [&](Writer& w, std::vector<std::uint8_t>& out) {
    for (const RecordTableEncoder::List* list : {&table.ids_, &table.reverse_, &table.metadata_}) {
      w.put_count(list->starts.size());
      if (list == &table.metadata_ && metadata_entries_at != nullptr) *metadata_entries_at = out.size();
      list->put_reversed(out);
    }
  });
}

RuvoManifest RuvoManifest::decode(std::span<const std::uint8_t> bytes, ReverseIds reverse_ids,
                                  RecordTable table) {
  const bool views = table == RecordTable::Views;
  Reader r(bytes);
  RuvoManifest m;
  const std::size_t node_count = r.count(3);
  m.nodes.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    NodeLocation n;
    n.offset = r.varint_u64();
    n.length = r.varint_u32();
    n.segment_type = static_cast<SegmentType>(r.enum_index(SEGMENT_TYPE_COUNT) + 1);
    m.nodes.push_back(n);
  }
  if (r.option_tag()) m.prev_manifest = r.varint_u64();
  m.max_node_id = r.varint_u32();
  auto deleted = decode_portable_bitmap(r.bytes());
  if (!deleted) throw DecodeError("Failed to deserialize the deleted-slot roaring bitmap");
  m.deleted = std::move(*deleted);
  // Every map entry takes at least two bytes (a key and a value), so a
  // count that passes that check is bounded by the bytes at hand and sizes
  // its map once.
  for (std::size_t i = 0, n = r.count(2); i < n; ++i) {
    if (views) {
      if (i == 0) m.id_views.reserve(n);
      const std::string_view id = r.string_view();
      m.id_views.push_back(IdView{id, r.varint_u32()});
      continue;
    }
    if (i == 0) m.id_to_index.reserve(n);
    std::string id = r.string();
    m.id_to_index.insert_or_assign(std::move(id), r.varint_u32());
  }
  const bool keep_reverse = reverse_ids == ReverseIds::Keep;
  for (std::size_t i = 0, n = r.count(2); i < n; ++i) {
    if (i == 0 && keep_reverse) m.index_to_id.reserve(n);
    const std::uint32_t slot = r.varint_u32();
    const std::string_view id = r.string_view();
    if (keep_reverse) m.index_to_id.insert_or_assign(slot, std::string(id));
  }
  for (std::size_t i = 0, n = r.count(2); i < n; ++i) {
    if (i == 0) views ? m.metadata_views.reserve(n) : m.metadata.reserve(n);
    const std::uint32_t slot = r.varint_u32();
    auto json = r.bytes();
    if (views) {
      m.metadata_views.push_back(MetadataView{slot, base::text_of(json)});
    } else {
      m.metadata.insert_or_assign(slot, std::string(json.begin(), json.end()));
    }
  }
  m.metadata_index = read_optional_blob(r);
  for (std::size_t i = 0, n = r.count(2); i < n; ++i) {
    std::string key = r.string();
    m.config.insert_or_assign(std::move(key), r.varint_u64());
  }
  m.multivec_offsets = read_optional_blob(r);
  m.sparse_index_bytes = read_optional_blob(r);
  m.edge_store_bytes = read_optional_blob(r);
  return m;
}

std::optional<NodeLocation> first_node_inside(const std::vector<NodeLocation>& nodes,
                                              SegmentType type, std::uint64_t file_length) {
  for (const auto& n : nodes) {
    if (n.segment_type != type) continue;
    const std::uint64_t end = n.offset + n.length;
    if (end < n.offset || end > file_length) continue;
    return n;
  }
  return std::nullopt;
}

}  // namespace ruvonex::ruvo::manifest
