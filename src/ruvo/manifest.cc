/*
 * Turns a manifest into bytes and back. Encoding writes the head fields, then the three record
 * lists, then the configuration and the blobs; decoding reads them in that same order, so
 * put_head, the lists and put_tail must change together with decode. The lists come either from
 * the manifest's own maps or from a RecordTableEncoder filled beforehand. In the second case
 * encode_pieces strings together views of the table's entries and of the blobs, and these are
 * copied only when the pieces are joined into one buffer.
 */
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

// Bounds the encoded index: codes 1 to 8 are stored as 0 to 7, so a stored 8 is refused.
constexpr std::uint32_t SEGMENT_TYPE_COUNT = 8;

// Entry keeps start and length in 32 bits, so the checks against this limit must come before the
// narrowing casts.
constexpr std::uint64_t MAX_LIST_BYTES = std::numeric_limits<std::uint32_t>::max();

void put_blob(Writer& w, std::span<const std::uint8_t> bytes) { w.put_bytes(bytes); }

Blob read_blob(Reader& r) {
  // The bytes are copied, so a decoded blob does not depend on the input buffer, even when the
  // record table is decoded as views.
  auto b = r.bytes();
  return Blob(b.begin(), b.end());
}

std::optional<Blob> read_optional_blob(Reader& r) {
  if (!r.option_tag()) return std::nullopt;
  return read_blob(r);
}

}  // namespace

void RecordTableEncoder::List::start_entry() {
  if (bytes.size() > MAX_LIST_BYTES) throw std::length_error("Manifest exceeds u32::MAX bytes");
  // The length stays 0 until end_entry measures it. Only the offset is stored, since `bytes` may
  // move as it grows.
  entries.push_back({nullptr, static_cast<std::uint32_t>(bytes.size()), 0});
}

void RecordTableEncoder::List::end_entry() {
  Entry& e = entries.back();
  // The length is whatever was appended to `bytes` since start_entry, so nothing else may be
  // written there between the two calls.
  const std::uint64_t length = bytes.size() - e.start;
  if (length > MAX_LIST_BYTES || total + length > MAX_LIST_BYTES) {
    throw std::length_error("Manifest exceeds u32::MAX bytes");
  }
  e.length = static_cast<std::uint32_t>(length);
  total += length;
}

void RecordTableEncoder::List::add_borrowed(std::span<const std::uint8_t> entry) {
  if (entry.size() > MAX_LIST_BYTES || total + entry.size() > MAX_LIST_BYTES) {
    throw std::length_error("Manifest exceeds u32::MAX bytes");
  }
  entries.push_back({entry.data(), 0, static_cast<std::uint32_t>(entry.size())});
  // Borrowed entries count towards the total though they add nothing to `bytes`; the limit is on
  // what the list will take up in the file.
  total += entry.size();
}

void RecordTableEncoder::reserve(std::size_t ids, std::size_t metadata) {
  // An entry of a short id or of an empty object takes about 8 bytes.
  constexpr std::size_t ENTRY_BYTES = 8;
  for (List* list : {&ids_, &reverse_}) {
    list->entries.reserve(ids);
    list->bytes.reserve(ids * ENTRY_BYTES);
  }
  metadata_.entries.reserve(metadata);
  metadata_slots_.reserve(metadata);
}

void RecordTableEncoder::add_id(std::string_view id, std::uint32_t slot) {
  if (ids_.entries.empty() || slot > max_slot_) max_slot_ = slot;
  // Each id is encoded twice, as (id, slot) and as (slot, id), so the two lists keep the same
  // entry order.
  ids_.start_entry();
  Writer ids(&ids_.bytes);
  ids.put_string(id);
  ids.put_varint(slot);
  ids_.end_entry();
  reverse_.start_entry();
  Writer reverse(&reverse_.bytes);
  reverse.put_varint(slot);
  reverse.put_string(id);
  reverse_.end_entry();
}

void RecordTableEncoder::add_metadata(std::uint32_t slot, std::string_view json) {
  metadata_.start_entry();
  Writer w(&metadata_.bytes);
  w.put_varint(slot);
  w.put_string(json);
  metadata_.end_entry();
  // Runs parallel to metadata_.entries: for_each_metadata_entry pairs the two by index, so every
  // added entry needs one slot here.
  metadata_slots_.push_back(slot);
}

void RecordTableEncoder::add_metadata_entry(std::uint32_t slot, std::span<const std::uint8_t> entry) {
  // The entry already holds its encoded slot. The slot argument is only recorded for
  // for_each_metadata_entry and is not compared with those bytes.
  metadata_.add_borrowed(entry);
  metadata_slots_.push_back(slot);
}

std::vector<std::uint8_t> EncodedManifest::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  for (const auto piece : pieces_) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

namespace {

// The fields before the record table: data segments, previous manifest,
// largest slot, deleted set.
void put_head(Writer& w, const RuvoManifest& m) {
  w.put_count(m.nodes.size());
  for (const auto& n : m.nodes) {
    w.put_varint(n.offset);
    w.put_varint(n.length);
    // Stored as code minus 1, for example MultiVectors (7) as 6; decode adds the 1 back.
    w.put_enum(static_cast<std::uint32_t>(n.segment_type) - 1);
  }
  w.put_option_tag(m.prev_manifest.has_value());
  if (m.prev_manifest) w.put_varint(*m.prev_manifest);
  w.put_varint(m.max_node_id);
  put_blob(w, portable_bitmap_bytes(m.deleted));
}

// The fields after the record table, with the blobs of `blobs`;
// write_blob(bytes) writes each blob that is present.
template <typename WriteBlob>
void put_tail(Writer& w, const RuvoManifest& m, const BlobViews& blobs, WriteBlob&& write_blob) {
  // A blob that is present but empty still gets its tag and a zero length, so it reads back as
  // present rather than absent.
  const auto put_optional = [&](const BlobViews::Bytes& blob) {
    w.put_option_tag(blob.has_value());
    if (blob) write_blob(*blob);
  };
  put_optional(blobs.metadata_index);
  w.put_count(m.config.size());
  // ConfigMap is ordered, so the keys go out sorted whatever order they were set in.
  for (const auto& [key, value] : m.config) {
    w.put_string(key);
    w.put_varint(value);
  }
  put_optional(blobs.multivec_offsets);
  put_optional(blobs.sparse_index_bytes);
  put_optional(blobs.edge_store_bytes);
}

BlobViews::Bytes view_of(const std::optional<Blob>& blob) {
  if (!blob) return std::nullopt;
  return std::span<const std::uint8_t>(*blob);
}

}  // namespace

std::vector<std::uint8_t> RuvoManifest::encode() const {
  std::vector<std::uint8_t> out;
  Writer w(&out);
  put_head(w, *this);
  // The record maps are unordered, so their entries go out in hash order.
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
  put_tail(w, *this, blob_views(), [&](std::span<const std::uint8_t> blob) { put_blob(w, blob); });
  return out;
}

BlobViews RuvoManifest::blob_views() const {
  return {view_of(metadata_index), view_of(multivec_offsets), view_of(sparse_index_bytes), view_of(edge_store_bytes)};
}

EncodedManifest RuvoManifest::encode_pieces(const RecordTableEncoder& table) const {
  return encode_pieces(table, blob_views());
}

EncodedManifest RuvoManifest::encode_pieces(const RecordTableEncoder& table, const BlobViews& blobs) const {
  EncodedManifest out;
  // Pieces of out.own_ are noted by their offsets and turned into views
  // once it has stopped growing.
  struct Piece {
    // A pointer into own_ would dangle when a later write makes the vector reallocate, hence the
    // offset.
    const std::uint8_t* borrowed;  // nullptr: own_ from start on
    std::uint64_t start;
    std::uint64_t length;
  };
  std::vector<Piece> pieces;
  std::size_t entries = 4;
  for (const RecordTableEncoder::List* list : {&table.ids_, &table.reverse_, &table.metadata_}) {
    entries += list->entries.size();
  }
  pieces.reserve(entries + 8);
  std::vector<std::uint8_t>& own = out.own_;
  Writer w(&own);
  std::uint64_t own_from = 0;  // own_ bytes not yet in a piece
  std::uint64_t size = 0;
  // Ends the run of own bytes written so far. It has to run before a borrowed piece is added, or
  // those bytes would come after it.
  const auto close_own = [&] {
    if (own.size() == own_from) return;
    pieces.push_back({nullptr, own_from, own.size() - own_from});
    size += own.size() - own_from;
    own_from = own.size();
  };
  const auto add_borrowed = [&](std::span<const std::uint8_t> bytes) {
    // Returning before close_own lets the own run continue across an empty blob.
    if (bytes.empty()) return;
    close_own();
    // Neighbours in memory make one piece: entries copied from an earlier
    // encoding lie one after another there as they do here.
    if (!pieces.empty() && pieces.back().borrowed != nullptr &&
        pieces.back().borrowed + pieces.back().length == bytes.data()) {
      pieces.back().length += bytes.size();
    } else {
      pieces.push_back({bytes.data(), 0, bytes.size()});
    }
    size += bytes.size();
  };
  put_head(w, *this);
  for (const RecordTableEncoder::List* list : {&table.ids_, &table.reverse_, &table.metadata_}) {
    w.put_count(list->entries.size());
    // size covers only closed pieces, and the count just written is still in the open run, so the
    // open part is added to get the position right after the count.
    if (list == &table.metadata_) out.metadata_entries_at_ = size + (own.size() - own_from);
    for (auto e = list->entries.rbegin(); e != list->entries.rend(); ++e) add_borrowed(list->entry(*e));
  }
  put_tail(w, *this, blobs, [&](std::span<const std::uint8_t> blob) {
    // Writes the length prefix alone and then borrows the content, giving the bytes put_blob would
    // give without the copy.
    w.put_varint(blob.size());
    add_borrowed(blob);
  });
  // The last tags and lengths may still be in the open run and would be lost without this.
  close_own();
  out.pieces_.reserve(pieces.size());
  for (const Piece& p : pieces) {
    if (p.length == 0) continue;
    // own_ no longer grows from here on, so pointers into it can be taken.
    const std::uint8_t* data = p.borrowed != nullptr ? p.borrowed : own.data() + p.start;
    out.pieces_.emplace_back(data, p.length);
  }
  out.size_ = size;
  return out;
}

std::vector<std::uint8_t> RuvoManifest::encode(const RecordTableEncoder& table,
                                               std::size_t* metadata_entries_at) const {
  const EncodedManifest pieces = encode_pieces(table);
  if (metadata_entries_at != nullptr) *metadata_entries_at = pieces.metadata_entries_at();
  // Joins the pieces while the table and this manifest's blobs, which they view, are still alive.
  return pieces.bytes();
}

RuvoManifest RuvoManifest::decode(std::span<const std::uint8_t> bytes, ReverseIds reverse_ids,
                                  RecordTable table) {
  const bool views = table == RecordTable::Views;
  Reader r(bytes);
  RuvoManifest m;
  // A node takes at least three bytes, one each for offset, length and type, which bounds the
  // count before reserve allocates for it.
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
    // Read in a statement of its own because the order in which call arguments are evaluated is
    // not fixed, and the id must be read before the slot.
    std::string id = r.string();
    m.id_to_index.insert_or_assign(std::move(id), r.varint_u32());
  }
  const bool keep_reverse = reverse_ids == ReverseIds::Keep;
  for (std::size_t i = 0, n = r.count(2); i < n; ++i) {
    if (i == 0 && keep_reverse) m.index_to_id.reserve(n);
    const std::uint32_t slot = r.varint_u32();
    // Read even when the map is skipped: it moves the reader on to the metadata and still refuses
    // a faulty id.
    const std::string_view id = r.string_view();
    if (keep_reverse) m.index_to_id.insert_or_assign(slot, std::string(id));
  }
  for (std::size_t i = 0, n = r.count(2); i < n; ++i) {
    if (i == 0) views ? m.metadata_views.reserve(n) : m.metadata.reserve(n);
    const std::uint32_t slot = r.varint_u32();
    // Both forms read the text through the same call, so they refuse the same input; only the map
    // form copies it.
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
    // The first test catches a wrapped sum: offset 2^64 - 3 with length 10 ends at 7, below its
    // offset. A node ending right at file_length is accepted.
    if (end < n.offset || end > file_length) continue;
    return n;
  }
  return std::nullopt;
}

}  // namespace ruvonex::ruvo::manifest
