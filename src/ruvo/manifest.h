// The manifest of the main database file: the data segments, the record
// table (ids, slots, deleted set, metadata), the configuration map and the
// secondary-structure blobs, in the compact field encoding.
//
// Format: docs/storage_format.md
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/ruvo/bitmap.h"

namespace ruvonex::ruvo::manifest {

// Encoded as the declaration index (code minus 1).
enum class SegmentType : std::uint8_t {
  Vectors = 1,          // one record's vector; the node's position is its slot
  Neighbors = 2,        // declared only
  InterleavedNode = 3,  // declared only
  Metadata = 4,         // declared only
  IndexMetadata = 5,    // serialized vector-index bytes
  Manifest = 6,         // declared only
  MultiVectors = 7,     // multi-vector token storage
  SparseVectors = 8,    // declared only
};

struct NodeLocation {
  std::uint64_t offset = 0;  // absolute file offset
  std::uint32_t length = 0;
  SegmentType segment_type = SegmentType::Vectors;

  bool operator==(const NodeLocation&) const = default;
};

using Blob = std::vector<std::uint8_t>;
// The configuration map: the keys are listed in docs/storage_format.md.
using ConfigMap = std::map<std::string, std::uint64_t>;

// What decoding keeps of the record table's second map (slot to id), which
// repeats the first one reversed: opening a store rebuilds both from the
// first and need not build it.
enum class ReverseIds : std::uint8_t { Keep, Skip };

// How decoding hands out the record table's ids and metadata: as the maps
// id_to_index and metadata, or, for a caller that builds its own table in
// one pass, as the lists id_views and metadata_views in their encoded
// order, viewing the decoded bytes (valid while those bytes are), with the
// maps left empty. In a list a repeated id or slot counts at its last
// place, as in the map.
enum class RecordTable : std::uint8_t { Maps, Views };

struct IdView {
  std::string_view id;
  std::uint32_t slot = 0;
};

struct MetadataView {
  std::uint32_t slot = 0;
  std::string_view json;
};

// The record table of a manifest (ids, slots and metadata texts) encoded
// entry by entry as a writer walks its own table, so that writing a large
// table never builds the maps. Each list goes out last added entry first:
// readers take the lists in any order (older files hold them in hash
// order), and a table walked by ascending slot so lands in the file by
// descending slot, which no reader can come to rely on. An id or slot
// given twice therefore counts at its first adding.
class RecordTableEncoder {
 public:
  // Room for about `ids` ids and `metadata` metadata texts, so that the
  // lists grow once.
  void reserve(std::size_t ids, std::size_t metadata);
  // Throws std::length_error once a list would pass 4 GiB, which no
  // manifest may.
  void add_id(std::string_view id, std::uint32_t slot);
  void add_metadata(std::uint32_t slot, std::string_view json);
  // A slot's metadata entry as an earlier encoding holds it (see
  // for_each_metadata_entry): the same bytes add_metadata would add. They
  // are not copied: they must stay as they are while this table, and any
  // EncodedManifest made from it, is in use.
  void add_metadata_entry(std::uint32_t slot, std::span<const std::uint8_t> entry);
  // Calls fn(slot, offset, length) for every metadata entry, where offset is
  // its position in an encoding of this table whose metadata entries begin
  // at entries_at (as encode reports it).
  template <typename Fn>
  void for_each_metadata_entry(std::size_t entries_at, Fn&& fn) const {
    std::size_t at = entries_at;
    // Written last entry first.
    for (std::size_t i = metadata_.entries.size(); i-- > 0;) {
      const std::size_t length = metadata_.entries[i].length;
      fn(metadata_slots_[i], at, length);
      at += length;
    }
  }
  // The largest slot given to add_id; 0 before any.
  std::uint32_t max_slot() const { return max_slot_; }

 private:
  friend struct RuvoManifest;
  // Entries one after another: encoded into `bytes`, or borrowed.
  struct List {
    struct Entry {
      const std::uint8_t* borrowed = nullptr;  // its bytes, unless they are in `bytes`
      std::uint32_t start = 0;                 // else where they start in `bytes`
      std::uint32_t length = 0;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<Entry> entries;
    std::uint64_t total = 0;  // the length of all entries together
    // Starts an entry that the caller encodes at the end of `bytes`.
    void start_entry();
    // Ends the entry start_entry began.
    void end_entry();
    void add_borrowed(std::span<const std::uint8_t> entry);
    std::span<const std::uint8_t> entry(const Entry& e) const {
      return {e.borrowed != nullptr ? e.borrowed : bytes.data() + e.start, e.length};
    }
  };
  std::uint32_t max_slot_ = 0;
  List ids_;       // (id, slot) entries
  List reverse_;   // (slot, id) entries
  List metadata_;  // (slot, json) entries
  std::vector<std::uint32_t> metadata_slots_;  // the slot of each metadata entry
};

// A manifest's blobs as views of bytes kept elsewhere (absent: not in the
// manifest), for an encoding that takes them from where their owner keeps
// them.
struct BlobViews {
  using Bytes = std::optional<std::span<const std::uint8_t>>;
  Bytes metadata_index;
  Bytes multivec_offsets;
  Bytes sparse_index_bytes;
  Bytes edge_store_bytes;
};

// An encoded manifest as the pieces it is made of, in order: the entries of
// the record table and the blobs are not copied into one buffer. It views
// the table it was made from (with what the table borrows) and the blobs,
// which must outlive it and stay unchanged.
class EncodedManifest {
 public:
  EncodedManifest(EncodedManifest&&) noexcept = default;
  EncodedManifest& operator=(EncodedManifest&&) noexcept = default;

  std::uint64_t size() const { return size_; }
  const std::vector<std::span<const std::uint8_t>>& pieces() const { return pieces_; }
  // Where the table's metadata entries begin.
  std::uint64_t metadata_entries_at() const { return metadata_entries_at_; }
  // Every piece, one after another.
  std::vector<std::uint8_t> bytes() const;

 private:
  friend struct RuvoManifest;
  EncodedManifest() = default;
  // What the encoding itself wrote (the fields, counts and lengths around
  // the borrowed pieces); a moved vector keeps its buffer, so the pieces
  // that view it stay valid.
  std::vector<std::uint8_t> own_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::uint64_t size_ = 0;
  std::uint64_t metadata_entries_at_ = 0;
};

struct RuvoManifest {
  std::vector<NodeLocation> nodes;
  std::optional<std::uint64_t> prev_manifest;  // never written
  std::uint32_t max_node_id = 0;               // largest slot in id_to_index
  Bitmap deleted;
  std::unordered_map<std::string, std::uint32_t> id_to_index;
  std::unordered_map<std::uint32_t, std::string> index_to_id;
  std::unordered_map<std::uint32_t, std::string> metadata;  // slot to compact JSON text
  std::optional<Blob> metadata_index;
  ConfigMap config;
  std::optional<Blob> multivec_offsets;
  std::optional<Blob> sparse_index_bytes;
  std::optional<Blob> edge_store_bytes;
  // RecordTable::Views only; see there.
  std::vector<IdView> id_views;
  std::vector<MetadataView> metadata_views;

  // Encodes the fields in declaration order.
  std::vector<std::uint8_t> encode() const;
  // The same with the record table's maps (id_to_index, index_to_id,
  // metadata) taken from `table` instead; those of this manifest are not
  // read.
  // metadata_entries_at, when given, receives the position in the result
  // where the table's metadata entries begin.
  std::vector<std::uint8_t> encode(const RecordTableEncoder& table,
                                   std::size_t* metadata_entries_at = nullptr) const;
  // The same as pieces, which view this manifest's blobs and the table.
  EncodedManifest encode_pieces(const RecordTableEncoder& table) const;
  // The same with the blobs of `blobs` in place of this manifest's, viewed
  // where they lie.
  EncodedManifest encode_pieces(const RecordTableEncoder& table, const BlobViews& blobs) const;
  // This manifest's blobs as views.
  BlobViews blob_views() const;
  // Decodes an encoded manifest; bytes after the last field are ignored and a
  // repeated map key keeps its later value. Throws compact::DecodeError with
  // a one-line description of the fault. With ReverseIds::Skip the slot to
  // id map is checked as with Keep but left empty. encode() writes the maps,
  // never the views.
  static RuvoManifest decode(std::span<const std::uint8_t> bytes,
                             ReverseIds reverse_ids = ReverseIds::Keep,
                             RecordTable table = RecordTable::Maps);
};

// The first node of the given type whose range lies inside a file of
// file_length bytes (end not overflowing), or nothing.
std::optional<NodeLocation> first_node_inside(const std::vector<NodeLocation>& nodes,
                                              SegmentType type, std::uint64_t file_length);

}  // namespace ruvonex::ruvo::manifest
