// The segments of a vector engine: one writable MutableSegment that takes
// single inserts, and read-only FrozenSegments (frozen mutable segments,
// batches, merges). Hits leave a segment as record slots: a mutable segment
// maps node ids through its `slots` table, a frozen segment's nodes carry their
// record slots in their slot fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "src/base/huge_pages.h"
#include "src/vector/hnsw/index.h"

namespace ruvonex::vector::hnsw::segment {

using index::HNSWIndex;
using index::SlotPredicate;
using ruvonex::types::Metric;
using types::HNSWParams;

inline constexpr std::size_t DEFAULT_SEGMENT_CAPACITY = 100000;

struct SegmentSearchResult {
  std::uint32_t id;  // the index's hit id (the node's slot field)
  float distance;    // reported distance
  std::uint32_t slot;
};

class MutableSegment {
 public:
  // Throws HNSWError (InvalidParams) for invalid parameters.
  static MutableSegment with_capacity(std::size_t dimensions, const HNSWParams& params,
                                      Metric metric, std::size_t capacity);
  // An SQ8 segment of capacity 100,000; refuses metrics other than L2.
  static MutableSegment new_quantized(std::size_t dimensions, const HNSWParams& params, Metric metric);
  // Wraps a finished graph whose node i belongs to record slot slots[i].
  static MutableSegment from_index(HNSWIndex index, std::span<const std::uint32_t> slots);

  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;

  // Inserts one vector for one record slot; returns the node id. A refused
  // vector leaves the segment unchanged; `slots` always stays in step with
  // the nodes.
  std::uint32_t insert_with_slot(std::span<const float> vector, std::uint32_t slot);

  std::vector<SegmentSearchResult> search(std::span<const float> query, std::size_t k,
                                          std::size_t ef) const;
  std::vector<SegmentSearchResult> search_with_filter(std::span<const float> query, std::size_t k,
                                                      std::size_t ef, SlotPredicate filter) const;

  std::size_t len() const { return index_.len(); }
  bool is_empty() const { return index_.is_empty(); }
  bool is_full() const { return index_.len() >= capacity_; }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t id() const { return id_; }
  const std::vector<std::uint32_t>& slots() const { return slots_; }
  const HNSWIndex& index() const { return index_; }
  std::uint32_t slot_of(std::uint32_t id) const { return id < slots_.size() ? slots_[id] : id; }

 private:
  friend class FrozenSegment;
  MutableSegment(HNSWIndex index, std::size_t capacity) : index_(std::move(index)), capacity_(capacity) {}

  HNSWIndex index_;
  std::uint64_t id_ = 0;
  std::size_t capacity_;
  std::vector<std::uint32_t> slots_;  // entry n: record slot of node n
};

class FrozenSegment {
 public:
  FrozenSegment(HNSWIndex index, std::uint64_t id) : index_(std::move(index)), id_(id) {}
  // Trains a pending SQ8 storage, writes record slots into the nodes and
  // reorders the graph for cache locality (its failure only costs locality).
  static FrozenSegment from_mutable(MutableSegment segment, std::uint64_t id);

  // Writes the segment file at `path` through "<stem>.bin.tmp", synced and
  // renamed into place; the directory is then synced (its failure ignored).
  // An SQ8 segment whose quantizer never trained is written at full
  // precision. Throws HNSWError (Io, Storage); under a stopped cancel scope
  // (background_team.h) throws background::Cancelled and leaves the
  // temporary file behind.
  void save(const std::filesystem::path& path) const;
  // Opens a segment file read-only and mapped: the node block and the upper
  // levels are read in place. Throws HNSWError naming the file when it is
  // unreadable, truncated, corrupt or inconsistent. With `expected_crc`,
  // the CRC-32 of the whole file must equal it before any byte is read as
  // a segment ("Segment file <path> is damaged: ...").
  static FrozenSegment load_mmap(const std::filesystem::path& path,
                                 std::optional<std::uint32_t> expected_crc = std::nullopt);
  // The CRC-32 of the whole file at `path`. Throws HNSWError (Io).
  static std::uint32_t file_crc(const std::filesystem::path& path);

  // Never fails: a failing search contributes no hits.
  std::vector<SegmentSearchResult> search(std::span<const float> query, std::size_t k,
                                          std::size_t ef) const;
  std::vector<SegmentSearchResult> search_with_filter(std::span<const float> query, std::size_t k,
                                                      std::size_t ef, SlotPredicate filter) const;

  std::size_t len() const { return index_.len(); }
  bool is_empty() const { return index_.is_empty(); }
  std::uint64_t id() const { return id_; }
  std::optional<std::uint32_t> entry_point() const { return index_.entry_point(); }
  Metric distance_function() const { return index_.distance_function(); }
  const HNSWIndex& index() const { return index_; }

  // Moves `block`, bytes of the mapped file the segment reads its nodes
  // from, into huge pages on a thread of its own
  // (base::BackgroundHugePageMove); the segment ends the move before it
  // lets go of the mapping.
  void move_into_huge_pages_in_background(std::span<const std::byte> block) {
    page_move_ = base::BackgroundHugePageMove(block);
  }

 private:
  HNSWIndex index_;
  std::uint64_t id_;
  // Declared after index_, which holds the mapping: it ends first.
  base::BackgroundHugePageMove page_move_;
};

}  // namespace ruvonex::vector::hnsw::segment
