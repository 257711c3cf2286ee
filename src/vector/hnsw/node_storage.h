// Node storage of one HNSW graph.
//
// Every node lives in one fixed-size, 64-byte-aligned record of a flat array:
//
//   offset 0                 u16 level-0 neighbour count, then 2 zero bytes
//   offset 4                 room for 2·m u32 level-0 neighbour ids
//   vector_offset (4 + 8·m)  d f32 values, or d SQ8 codes
//   metadata_offset          u32 slot, u8 level, zero padding to node_size
//
// node_size is metadata_offset + 5 rounded up to a multiple of 64, so a visit
// to a node touches only its own cache lines. Neighbour lists of levels ≥ 1
// belong to few nodes and live apart, in an UpperNeighborsStorage.
//
// The record array is either owned memory that doubles as nodes are added, or
// a read-only mapping of a segment file's node block (the same bytes). The
// storage has no lock: its owner serialises writers. Growth moves the array,
// so no reader may keep a record address across allocate_node, unless it
// holds the array through share_vector_rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "src/compression/scalar.h"

namespace ruvonex::vector::hnsw::node_storage {

using compression::QueryPrep;
using compression::ScalarParams;

// A refused vector write ("Vector dimension mismatch", a training failure …);
// the index reports it as a storage error.
class NodeStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The f32 vectors of a storage's nodes 0 .. count - 1 as they lie in its
// record array: node i's vector starts at `first` + i · stride bytes. The
// bytes stay valid and unchanged for as long as `owner` is held: the storage
// never writes the vector of a node once stored, and growth or renumbering
// moves the records into a new array while a holder keeps the old one.
struct SharedVectorRows {
  std::shared_ptr<const void> owner;
  const std::byte* first = nullptr;
  std::size_t stride = 0;
  std::size_t count = 0;
};

// Read-only bytes of a memory mapping. `keepalive` releases the mapping when
// the last holder lets it go.
struct Mapping {
  std::shared_ptr<const void> keepalive;
  const std::byte* data = nullptr;
  std::size_t size = 0;
};

// A neighbour list either borrowed from the storage or copied out of it.
class NeighborList {
 public:
  NeighborList() = default;
  explicit NeighborList(std::span<const std::uint32_t> borrowed) : view_(borrowed) {}
  explicit NeighborList(std::vector<std::uint32_t> owned) : owned_(std::move(owned)), view_(owned_) {}
  NeighborList(const NeighborList&) = delete;
  NeighborList& operator=(const NeighborList&) = delete;
  NeighborList(NeighborList&& other) noexcept { *this = std::move(other); }
  NeighborList& operator=(NeighborList&& other) noexcept;

  std::span<const std::uint32_t> ids() const { return view_; }
  // Whether ids() points into the storage rather than into a copy held here.
  bool borrowed() const { return owned_.empty(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::vector<std::uint32_t> to_vector() const { return {view_.begin(), view_.end()}; }

 private:
  std::vector<std::uint32_t> owned_;
  std::span<const std::uint32_t> view_;
};

// The upper-level region of a segment file as read in place: a 16-byte header,
// a 16-byte entry per node (u64 payload offset, u32 level count), and payloads
// of (u32 count, count u32 ids) per level.
struct UpperNeighborsMmap {
  Mapping mmap;
  std::size_t node_count = 0;
  std::size_t payload_offset = 0;
  std::size_t nodes_with_upper = 0;
  std::size_t max_neighbors_upper = 0;
};

// Neighbour lists of levels ≥ 1. Entry i of a node's lists is level i + 1.
class UpperNeighborsStorage {
 public:
  using Owned = std::unordered_map<std::uint32_t, std::vector<std::vector<std::uint32_t>>>;

  UpperNeighborsStorage() = default;
  explicit UpperNeighborsStorage(UpperNeighborsMmap mapped) : repr_(std::move(mapped)) {}

  bool is_mapped() const { return std::holds_alternative<UpperNeighborsMmap>(repr_); }
  // Damage in a mapped region reads as an empty list, never an error.
  NeighborList neighbors_at_level(std::uint32_t node, std::size_t level) const;
  // The same ids without an allocation: a span into the storage, or into
  // `buffer` (grown as needed) where a mapped list cannot be read in place.
  // Valid until the storage or the buffer changes.
  std::span<const std::uint32_t> neighbors_at_level_into(std::uint32_t node, std::size_t level,
                                                         std::vector<std::uint32_t>& buffer) const;
  std::size_t upper_level_count(std::uint32_t node) const;
  // Throws Internal on a mapped storage.
  void allocate_upper_levels(std::uint32_t node, std::size_t levels);
  void set_neighbors_at_level(std::uint32_t node, std::size_t level, std::vector<std::uint32_t> ids);
  std::size_t memory_usage() const;

  const Owned* owned() const { return std::get_if<Owned>(&repr_); }
  Owned* owned() { return std::get_if<Owned>(&repr_); }
  const UpperNeighborsMmap* mapped() const { return std::get_if<UpperNeighborsMmap>(&repr_); }

 private:
  Owned& owned_for_write();
  std::pair<const std::byte*, std::uint32_t> locate_mapped(std::uint32_t node,
                                                           std::size_t level) const;
  std::variant<Owned, UpperNeighborsMmap> repr_;
};

class NodeStorage {
 public:
  // An empty owned storage for vectors of d components in f32 or SQ8 mode.
  static NodeStorage create(std::size_t dimensions, std::size_t m, std::size_t max_level);
  static NodeStorage create_sq8(std::size_t dimensions, std::size_t m, std::size_t max_level);

  // A read-only storage over the node block of a segment file: `len` records
  // of the layout above. The caller has validated the block's size.
  static NodeStorage from_mapping(Mapping nodes, std::size_t len, std::size_t dimensions,
                                  std::size_t m, std::size_t max_level, bool sq8);

  NodeStorage(NodeStorage&&) noexcept;
  NodeStorage& operator=(NodeStorage&&) noexcept;
  NodeStorage(const NodeStorage&) = delete;
  NodeStorage& operator=(const NodeStorage&) = delete;
  ~NodeStorage();

  // Appends an all-zero record (no neighbours, slot 0, level 0); returns its id.
  std::uint32_t allocate_node();
  // Makes room for `nodes` records at once (a build that knows its size);
  // later growth doubles as usual.
  void reserve(std::size_t nodes);
  // Appends `count` all-zero records at once and returns the first id. In a
  // full-precision storage, set_vector, set_slot and set_level of distinct
  // nodes so appended may then run on several threads at once, until the
  // next call that adds or takes back a node.
  std::uint32_t allocate_nodes(std::size_t count);
  // Takes back the last node when it was allocated but never linked (a refused
  // vector write), so node ids stay dense and in step with their owners.
  void pop_unlinked_node(std::uint32_t node);
  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }

  // Record address; throws Internal for an id ≥ len, a write to a mapping.
  const std::byte* node_ptr(std::uint32_t node) const;
  std::byte* node_ptr_mut(std::uint32_t node);
  // Unchecked record address for the search loops (ids come from the graph).
  const std::byte* record(std::uint32_t node) const { return base_ + std::size_t{node} * node_size_; }

  std::span<const std::uint32_t> neighbors(std::uint32_t node) const;
  std::span<const std::uint32_t> neighbors_of_record(const std::byte* rec) const {
    std::uint16_t count;
    __builtin_memcpy(&count, rec, sizeof count);
    const std::size_t n = count < max_neighbors_ ? count : max_neighbors_;
    return {reinterpret_cast<const std::uint32_t*>(rec + NEIGHBORS_OFFSET), n};
  }
  void set_neighbors(std::uint32_t node, std::span<const std::uint32_t> ids);
  NeighborList neighbors_at_level_cow(std::uint32_t node, std::size_t level) const;
  // As UpperNeighborsStorage::neighbors_at_level_into, for any level.
  std::span<const std::uint32_t> neighbors_at_level_into(std::uint32_t node, std::size_t level,
                                                         std::vector<std::uint32_t>& buffer) const;
  void set_neighbors_at_level(std::uint32_t node, std::size_t level, std::vector<std::uint32_t> ids);
  void allocate_upper_levels(std::uint32_t node, std::size_t levels);

  std::uint32_t slot(std::uint32_t node) const;
  void set_slot(std::uint32_t node, std::uint32_t slot);
  std::uint8_t level(std::uint32_t node) const;
  void set_level(std::uint32_t node, std::uint8_t level);

  // f32 mode only: the stored components.
  const float* vector(std::uint32_t node) const {
    return reinterpret_cast<const float*>(node_ptr(node) + vector_offset_);
  }
  const float* vector_of_record(const std::byte* rec) const {
    return reinterpret_cast<const float*>(rec + vector_offset_);
  }
  const std::uint8_t* codes_of_record(const std::byte* rec) const {
    return reinterpret_cast<const std::uint8_t*>(rec + vector_offset_);
  }
  std::optional<float> get_norm(std::uint32_t node) const {
    if (node < norms_.size()) return norms_[node];
    return std::nullopt;
  }
  const std::vector<float>& norms() const { return norms_; }
  // dot_product(v, v) of each f32 vector, kept so cosine distances need one
  // dot product: written with each vector, and for a mapped storage by
  // compute_self_dots; empty for SQ8 storages.
  const std::vector<float>& self_dots() const { return self_dots_; }
  // Fills self_dots for every node from the stored vectors (f32 mode only).
  void compute_self_dots();
  // The vectors of the nodes stored so far, shared with the caller; nothing
  // for an SQ8 storage (its records hold codes) or an empty one.
  std::optional<SharedVectorRows> share_vector_rows() const;
  void prefetch(std::uint32_t node) const {
    if (node < len_) __builtin_prefetch(record(node));
  }

  // Writes a node's vector (quantizing or buffering it in SQ8 mode).
  // Throws NodeStorageError.
  void set_vector(std::uint32_t node, std::span<const float> v);
  void train_quantization();
  // Trains now when SQ8, untrained and holding buffered vectors; errors dropped.
  void flush_sq8_training();
  std::optional<QueryPrep> prepare_query(std::span<const float> query) const;
  std::optional<float> distance_sq8(const QueryPrep& q, std::uint32_t node) const;
  void distance_sq8_batch(const QueryPrep& q, std::span<const std::uint32_t> nodes,
                          float* out) const;
  std::optional<std::vector<float>> get_dequantized(std::uint32_t node) const;
  // As get_dequantized, into a caller buffer of `dimensions` floats.
  bool get_dequantized_into(std::uint32_t node, float* out) const;

  // Renumbers nodes in breadth-first order from `entry` over level-0 links
  // (unreached nodes follow in old order); returns the old-to-new mapping.
  std::vector<std::uint32_t> reorder_bfs(std::uint32_t entry);
  // New node i becomes old node order[i]; returns the old-to-new mapping.
  std::vector<std::uint32_t> apply_reorder(std::span<const std::uint32_t> order);

  std::size_t memory_usage() const;

  std::size_t dimensions() const { return dimensions_; }
  std::size_t node_size() const { return node_size_; }
  std::size_t vector_offset() const { return vector_offset_; }
  std::size_t metadata_offset() const { return metadata_offset_; }
  std::size_t max_neighbors() const { return max_neighbors_; }
  std::size_t max_neighbors_upper() const { return max_neighbors_upper_; }
  std::size_t max_level() const { return max_level_; }
  bool is_sq8() const { return sq8_; }
  bool is_mapped() const { return mapping_.data != nullptr; }
  bool sq8_trained() const { return sq8_trained_; }
  const std::optional<ScalarParams>& sq8_params() const { return sq8_params_; }
  const std::vector<std::int32_t>& sq8_sums() const { return sq8_sums_; }
  const std::vector<float>& training_buffer() const { return training_buffer_; }
  const UpperNeighborsStorage& upper_neighbors() const { return upper_; }
  // The raw record array, len × node_size bytes.
  std::span<const std::byte> node_bytes() const { return {base_, len_ * node_size_}; }

  // Installs SQ8 state and upper lists read from a segment file.
  void restore_sq8_state(std::optional<ScalarParams> params, bool trained, std::vector<float> norms,
                         std::vector<std::int32_t> sums, std::vector<float> training_buffer);
  void set_upper_neighbors(UpperNeighborsStorage upper) { upper_ = std::move(upper); }
  void set_norms(std::vector<float> norms) { norms_ = std::move(norms); }

  static constexpr std::size_t NEIGHBORS_OFFSET = 4;

 private:
  NodeStorage(std::size_t dimensions, std::size_t m, std::size_t max_level, bool sq8);
  void release();
  void grow();
  void reallocate(std::size_t new_capacity);
  // A new owned array of `records` zeroed records; base_ is not changed.
  static std::shared_ptr<std::byte> new_block(std::size_t bytes);
  // Whether a holder of share_vector_rows keeps the owned array too, so that
  // it must not be written in place.
  bool block_shared() const { return block_ != nullptr && block_.use_count() > 1; }
  void write_codes(std::uint32_t node, const std::uint8_t* codes);
  void set_sq8_entry(std::uint32_t node, float norm_sq, std::int32_t sum);

  // Record array: owned (capacity_ records in block_) or the mapping below.
  std::byte* base_ = nullptr;
  std::shared_ptr<std::byte> block_;
  std::size_t capacity_ = 0;
  Mapping mapping_;
  std::size_t len_ = 0;
  std::size_t node_size_ = 0;
  std::size_t vector_offset_ = 0;
  std::size_t metadata_offset_ = 0;
  std::size_t dimensions_ = 0;
  std::size_t max_neighbors_ = 0;
  std::size_t max_neighbors_upper_ = 0;
  std::size_t max_level_ = 0;
  UpperNeighborsStorage upper_;
  bool sq8_ = false;
  std::optional<ScalarParams> sq8_params_;
  std::vector<float> norms_;            // squared norm of each node's (decoded) vector
  std::vector<float> self_dots_;        // dot_product(v, v) per f32 node, in kernel order
  std::vector<std::int32_t> sq8_sums_;  // SQ8 code sum per node
  std::vector<float> training_buffer_;  // vectors buffered before SQ8 training
  bool sq8_trained_ = false;
};

}  // namespace ruvonex::vector::hnsw::node_storage
