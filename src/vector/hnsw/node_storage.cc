/*
 * Stores the nodes of one graph as equal records in a flat array and serves their links, vectors
 * and SQ8 distances. A node is first allocated, then filled by the setters, which reach its record
 * through node_ptr_mut and so refuse a mapped array. In SQ8 mode, vectors first gather in
 * training_buffer_; training then fixes the parameters, encodes the buffered vectors and lets
 * later ones be encoded at once. The side arrays norms_, self_dots_ and sq8_sums_ are indexed by
 * node id, so they must follow the record array whenever nodes are added or taken back.
 */
#include "src/vector/hnsw/node_storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "src/base/huge_pages.h"
#include "src/distance/distance.h"
#include "src/vector/hnsw/error.h"

namespace ruvonex::vector::hnsw::node_storage {
namespace {

constexpr std::size_t RECORD_ALIGN = 64;
constexpr std::size_t FIRST_CAPACITY = 64;


// Copying the bytes allows a read at any address. A direct u32 load from a misaligned position in
// a mapping would be undefined behaviour.
std::uint32_t load_u32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load_u64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

NeighborList& NeighborList::operator=(NeighborList&& other) noexcept {
  if (this == &other) return *this;
  // This must be asked before the move, which empties other.owned_. An owned list needs its view
  // rebuilt over the vector now held here, while a borrowed one keeps pointing into the storage.
  const bool other_owns = !other.owned_.empty() && other.view_.data() == other.owned_.data();
  owned_ = std::move(other.owned_);
  view_ = other_owns ? std::span<const std::uint32_t>(owned_) : other.view_;
  other.owned_.clear();
  other.view_ = {};
  return *this;
}

// ---- upper lists ----------------------------------------------------------

// Where node's mapped list at level ≥ 1 lies: its first id and count, or a
// null pointer for a missing or damaged list.
std::pair<const std::byte*, std::uint32_t> UpperNeighborsStorage::locate_mapped(
    std::uint32_t node, std::size_t level) const {
  const UpperNeighborsMmap& m = *mapped();
  const std::byte* base = m.mmap.data;
  const std::size_t size = m.mmap.size;
  // Entries follow the 16-byte header, so node 3 has its entry at 16 + 48 = 64. Only the first 12
  // bytes of an entry are read: the offset and the level count.
  const std::size_t entry = 16 + 16 * std::size_t{node};
  if (entry + 12 > size) return {};
  const std::uint64_t rel = load_u64(base + entry);
  const std::uint32_t level_count = load_u32(base + entry + 8);
  if (level - 1 >= level_count) return {};
  // The offset is compared with size first, so size - rel cannot wrap, and the sum on the next
  // line is then known to lie within the region.
  if (rel > size || m.payload_offset > size - rel) return {};
  std::size_t pos = m.payload_offset + rel;
  // Levels have no offsets of their own, so the walk steps over each lower list. If level 1 holds
  // 3 ids, its count lies at pos and its ids at pos + 4; the count of level 2 is then at pos + 16
  // and its ids at pos + 20. Each count is checked against the limit and the bytes left before it
  // is used to advance.
  for (std::size_t l = 1;; ++l) {
    if (pos > size || size - pos < 4) return {};
    const std::uint32_t c = load_u32(base + pos);
    if (c > m.max_neighbors_upper) return {};
    pos += 4;
    if ((size - pos) / 4 < c) return {};
    if (l == level) return {base + pos, c};
    pos += std::size_t{c} * 4;
  }
}

NeighborList UpperNeighborsStorage::neighbors_at_level(std::uint32_t node, std::size_t level) const {
  // The buffer is filled only for a list that cannot be read in place.
  std::vector<std::uint32_t> copy;
  // Because copy starts empty, a copied list resizes it to exactly its own length, and the whole
  // vector can become the owned list. If copy is still empty, the span borrows from the storage or
  // is empty.
  const std::span<const std::uint32_t> ids = neighbors_at_level_into(node, level, copy);
  if (!copy.empty()) return NeighborList(std::move(copy));
  return NeighborList(ids);
}

std::span<const std::uint32_t> UpperNeighborsStorage::neighbors_at_level_into(
    std::uint32_t node, std::size_t level, std::vector<std::uint32_t>& buffer) const {
  if (level == 0) return {};
  if (const Owned* map = owned()) {
    auto it = map->find(node);
    if (it == map->end() || it->second.size() < level) return {};
    return it->second[level - 1];
  }
  const auto [ids, c] = locate_mapped(node, level);
  // An empty list is returned as such: the buffer may have no storage yet.
  if (ids == nullptr || c == 0) return {};
  // Ids can be read in place only at an address that is a multiple of 4; elsewhere they are copied
  // out. The test is on the real address, so it also covers where the mapping itself begins.
  if (reinterpret_cast<std::uintptr_t>(ids) % alignof(std::uint32_t) == 0) {
    return {reinterpret_cast<const std::uint32_t*>(ids), c};
  }
  // A reused buffer grows but never shrinks here. After a list of 20 ids, one of 5 leaves 15 old
  // ids behind it, so callers must go by the returned span and not by the buffer's size.
  if (buffer.size() < c) buffer.resize(c);
  std::memcpy(buffer.data(), ids, std::size_t{c} * 4);
  return {buffer.data(), c};
}

std::size_t UpperNeighborsStorage::upper_level_count(std::uint32_t node) const {
  if (const Owned* map = owned()) {
    auto it = map->find(node);
    return it == map->end() ? 0 : it->second.size();
  }
  const UpperNeighborsMmap& m = *mapped();
  if (node >= m.node_count) return 0;
  const std::size_t entry = 16 + 16 * std::size_t{node};
  if (entry + 12 > m.mmap.size) return 0;
  // This is the count as recorded in the entry. The payload is not looked at, so in a damaged
  // region it can exceed the number of lists that locate_mapped is able to find.
  return load_u32(m.mmap.data + entry + 8);
}

UpperNeighborsStorage::Owned& UpperNeighborsStorage::owned_for_write() {
  Owned* map = owned();
  if (map == nullptr) throw HNSWError::internal("Cannot mutate mmap-backed upper neighbors");
  return *map;
}

void UpperNeighborsStorage::allocate_upper_levels(std::uint32_t node, std::size_t levels) {
  auto& lists = owned_for_write()[node];
  // Lists are only added, never dropped, so a repeated call with a smaller number keeps the links
  // already stored.
  if (lists.size() < levels) lists.resize(levels);
}

void UpperNeighborsStorage::set_neighbors_at_level(std::uint32_t node, std::size_t level,
                                                   std::vector<std::uint32_t> ids) {
  auto& lists = owned_for_write()[node];
  // Level must be at least 1, since level 0 would wrap the index below; NodeStorage sends level 0
  // to the record instead. Setting level 3 on a node with one list creates an empty list for level
  // 2 as well.
  if (lists.size() < level) lists.resize(level);
  lists[level - 1] = std::move(ids);
}

std::size_t UpperNeighborsStorage::memory_usage() const {
  if (const Owned* map = owned()) {
    std::size_t bytes = 0;
    for (const auto& [node, lists] : *map) {
      // An estimate from list sizes, not capacities: 24 bytes per list and 4 per id. A node with
      // lists of 10 and 5 ids adds 48 + 60 = 108.
      bytes += 24 * lists.size();
      for (const auto& l : lists) bytes += 4 * l.size();
    }
    return bytes;
  }
  return mapped()->mmap.size;
}

// ---- node storage ---------------------------------------------------------

NodeStorage::NodeStorage(std::size_t dimensions, std::size_t m, std::size_t max_level, bool sq8)
    : dimensions_(dimensions),
      max_neighbors_(2 * m),
      max_neighbors_upper_(m),
      max_level_(max_level),
      sq8_(sq8) {
  // With m = 16 and 128 dimensions, the vector starts at 4 + 128 = 132. In f32 mode the metadata
  // is at 644 and its 5 bytes end at 649, which rounds up to a 704-byte record; in SQ8 mode the
  // metadata is at 260 and the record takes 320 bytes.
  vector_offset_ = NEIGHBORS_OFFSET + 8 * m;
  metadata_offset_ = vector_offset_ + (sq8 ? dimensions : 4 * dimensions);
  node_size_ = (metadata_offset_ + 5 + RECORD_ALIGN - 1) / RECORD_ALIGN * RECORD_ALIGN;
}

NodeStorage NodeStorage::create(std::size_t dimensions, std::size_t m, std::size_t max_level) {
  return NodeStorage(dimensions, m, max_level, false);
}

NodeStorage NodeStorage::create_sq8(std::size_t dimensions, std::size_t m, std::size_t max_level) {
  return NodeStorage(dimensions, m, max_level, true);
}

NodeStorage NodeStorage::from_mapping(Mapping nodes, std::size_t len, std::size_t dimensions,
                                      std::size_t m, std::size_t max_level, bool sq8) {
  NodeStorage s(dimensions, m, max_level, sq8);
  s.mapping_ = std::move(nodes);
  // Owned and mapped arrays share the one base_ pointer, hence the cast. The bytes must still not
  // be written: node_ptr_mut and the growth paths check is_mapped, which relies on mapping_.data
  // being set.
  s.base_ = const_cast<std::byte*>(s.mapping_.data);
  s.len_ = len;
  return s;
}

NodeStorage::NodeStorage(NodeStorage&& other) noexcept { *this = std::move(other); }

NodeStorage& NodeStorage::operator=(NodeStorage&& o) noexcept {
  if (this == &o) return *this;
  release();
  // Moving block_ does not move the bytes, so the old base_ stays right. The source ends with no
  // array and a length of 0, so it no longer reaches the records that this storage now holds.
  base_ = std::exchange(o.base_, nullptr);
  block_ = std::move(o.block_);
  o.block_.reset();
  capacity_ = std::exchange(o.capacity_, 0);
  mapping_ = std::exchange(o.mapping_, Mapping{});
  len_ = std::exchange(o.len_, 0);
  node_size_ = o.node_size_;
  vector_offset_ = o.vector_offset_;
  metadata_offset_ = o.metadata_offset_;
  dimensions_ = o.dimensions_;
  max_neighbors_ = o.max_neighbors_;
  max_neighbors_upper_ = o.max_neighbors_upper_;
  max_level_ = o.max_level_;
  upper_ = std::move(o.upper_);
  sq8_ = o.sq8_;
  sq8_params_ = std::move(o.sq8_params_);
  norms_ = std::move(o.norms_);
  self_dots_ = std::move(o.self_dots_);
  sq8_sums_ = std::move(o.sq8_sums_);
  training_buffer_ = std::move(o.training_buffer_);
  sq8_trained_ = o.sq8_trained_;
  return *this;
}

NodeStorage::~NodeStorage() { release(); }

void NodeStorage::release() {
  // The array goes when its last holder lets it go.
  block_.reset();
  base_ = nullptr;
  capacity_ = 0;
  mapping_ = Mapping{};
}

void NodeStorage::grow() { reallocate(capacity_ == 0 ? FIRST_CAPACITY : capacity_ * 2); }

void NodeStorage::reserve(std::size_t nodes) {
  if (is_mapped()) throw HNSWError::internal("Cannot grow mmap-backed storage");
  if (nodes > capacity_) reallocate(nodes);
}

void NodeStorage::reallocate(std::size_t new_capacity) {
  // Dividing the limit by node_size_ tests the product without computing it, so new_capacity *
  // node_size_ below cannot overflow.
  if (new_capacity > (std::numeric_limits<std::size_t>::max() / 2 - RECORD_ALIGN) / node_size_) {
    throw HNSWError::internal("Node storage layout overflow");
  }
  // Records are read at random by the searches: huge pages spare most of
  // their page-table walks.
  std::shared_ptr<std::byte> block = new_block(new_capacity * node_size_);
  // The old array is let go only after the copy, so a failed allocation leaves the storage as it
  // was. Bytes past the copied records stay zero, which is what allocate_node relies on to hand
  // out blank records.
  if (len_ > 0) std::memcpy(block.get(), base_, len_ * node_size_);
  block_ = std::move(block);
  base_ = block_.get();
  capacity_ = new_capacity;
}

std::shared_ptr<std::byte> NodeStorage::new_block(std::size_t bytes) {
  std::byte* block = base::allocate_zeroed_pages(bytes);
  try {
    return std::shared_ptr<std::byte>(block, [bytes](std::byte* p) { base::free_zeroed_pages(p, bytes); });
  } catch (...) {
    base::free_zeroed_pages(block, bytes);
    throw;
  }
}

std::optional<SharedVectorRows> NodeStorage::share_vector_rows() const {
  if (sq8_ || len_ == 0) return std::nullopt;
  // The owner is a second reference to whatever keeps the bytes alive. A mapping without a
  // keepalive yields nothing, because the caller could not hold it open.
  std::shared_ptr<const void> owner = is_mapped() ? mapping_.keepalive : std::shared_ptr<const void>(block_);
  if (owner == nullptr) return std::nullopt;
  return SharedVectorRows{std::move(owner), base_ + vector_offset_, node_size_, len_};
}

std::uint32_t NodeStorage::allocate_node() {
  // The largest id handed out is 4294967294, one below the u32 maximum, so len_ itself always fits
  // in 32 bits too.
  if (len_ >= std::numeric_limits<std::uint32_t>::max()) {
    throw HNSWError::internal("Node id space exhausted");
  }
  if (is_mapped()) {
    if (len_ >= mapping_.size / node_size_) throw HNSWError::internal("Cannot grow mmap-backed storage");
  } else if (len_ == capacity_) {
    grow();
  }
  return static_cast<std::uint32_t>(len_++);
}

std::uint32_t NodeStorage::allocate_nodes(std::size_t count) {
  // Subtracting from the limit avoids a sum that could wrap for a huge count; the id limit keeps
  // len_ at or below that maximum.
  if (count > std::numeric_limits<std::uint32_t>::max() - len_) {
    throw HNSWError::internal("Node id space exhausted");
  }
  if (is_mapped()) {
    if (len_ + count > mapping_.size / node_size_) throw HNSWError::internal("Cannot grow mmap-backed storage");
  } else if (len_ + count > capacity_) {
    // Doubling keeps repeated small batches cheap, and a large batch gets just what it needs. With
    // capacity 64 and 60 nodes, adding 10 gives room for 128, while adding 200 gives 260.
    reallocate(std::max(len_ + count, capacity_ * 2));
  }
  const auto first = static_cast<std::uint32_t>(len_);
  len_ += count;
  // Sized now, so that writing one node's vector never resizes them.
  if (!sq8_) {
    if (norms_.size() < len_) norms_.resize(len_, 0.0f);
    if (self_dots_.size() < len_) self_dots_.resize(len_, 0.0f);
  }
  return first;
}

void NodeStorage::pop_unlinked_node(std::uint32_t node) {
  if (is_mapped() || len_ == 0 || node != len_ - 1) {
    throw HNSWError::internal("only the last, unlinked node can be taken back");
  }
  // Records past len_ must be all zero, since allocate_node does not clear them. Without this the
  // next node would inherit the links, slot and level of the one taken back.
  std::memset(base_ + std::size_t{node} * node_size_, 0, node_size_);
  --len_;
  // Each array is cut only if it reached this node, because a refused write may have stopped
  // before extending it. An unconditional resize could lengthen an array instead.
  if (norms_.size() > node) norms_.resize(node);
  if (self_dots_.size() > node) self_dots_.resize(node);
  if (sq8_sums_.size() > node) sq8_sums_.resize(node);
  // A vector that was buffered before its write failed must go as well, or the next node's vector
  // would land one place too far along in the buffer.
  if (!sq8_trained_ && training_buffer_.size() > std::size_t{node} * dimensions_) {
    training_buffer_.resize(std::size_t{node} * dimensions_);
  }
}

const std::byte* NodeStorage::node_ptr(std::uint32_t node) const {
  if (node >= len_) {
    throw HNSWError::internal("Node ID " + std::to_string(node) + " out of bounds (len=" +
                              std::to_string(len_) + ")");
  }
  return record(node);
}

std::byte* NodeStorage::node_ptr_mut(std::uint32_t node) {
  if (is_mapped()) throw HNSWError::internal("Cannot mutate mmap-backed storage");
  return const_cast<std::byte*>(node_ptr(node));
}

std::span<const std::uint32_t> NodeStorage::neighbors(std::uint32_t node) const {
  return neighbors_of_record(node_ptr(node));
}

void NodeStorage::set_neighbors(std::uint32_t node, std::span<const std::uint32_t> ids) {
  if (ids.size() > max_neighbors_) {
    throw HNSWError::internal("Too many neighbors: " + std::to_string(ids.size()) + " > " +
                              std::to_string(max_neighbors_));
  }
  std::byte* rec = node_ptr_mut(node);
  const auto count = static_cast<std::uint16_t>(ids.size());
  std::memcpy(rec, &count, sizeof count);
  // Both checks have passed before the first byte is written, so a refused call changes nothing.
  // Going from 10 ids to 4 leaves six old ids in the record, hidden by the new count.
  if (!ids.empty()) std::memcpy(rec + NEIGHBORS_OFFSET, ids.data(), ids.size() * 4);
}

NeighborList NodeStorage::neighbors_at_level_cow(std::uint32_t node, std::size_t level) const {
  if (level == 0) return NeighborList(neighbors(node));
  return upper_.neighbors_at_level(node, level);
}

std::span<const std::uint32_t> NodeStorage::neighbors_at_level_into(
    std::uint32_t node, std::size_t level, std::vector<std::uint32_t>& buffer) const {
  if (level == 0) return neighbors(node);
  return upper_.neighbors_at_level_into(node, level, buffer);
}

void NodeStorage::set_neighbors_at_level(std::uint32_t node, std::size_t level,
                                         std::vector<std::uint32_t> ids) {
  if (level == 0) {
    set_neighbors(node, ids);
    return;
  }
  upper_.set_neighbors_at_level(node, level, std::move(ids));
}

void NodeStorage::allocate_upper_levels(std::uint32_t node, std::size_t levels) {
  upper_.allocate_upper_levels(node, levels);
}

std::uint32_t NodeStorage::slot(std::uint32_t node) const {
  // The slot is copied out bytewise because it follows the vector directly: with m = 16 and 130
  // SQ8 codes it sits at offset 262, which is not a multiple of 4.
  return load_u32(node_ptr(node) + metadata_offset_);
}

void NodeStorage::set_slot(std::uint32_t node, std::uint32_t slot) {
  std::memcpy(node_ptr_mut(node) + metadata_offset_, &slot, sizeof slot);
}

std::uint8_t NodeStorage::level(std::uint32_t node) const {
  return static_cast<std::uint8_t>(node_ptr(node)[metadata_offset_ + 4]);
}

void NodeStorage::set_level(std::uint32_t node, std::uint8_t level) {
  node_ptr_mut(node)[metadata_offset_ + 4] = static_cast<std::byte>(level);
}

// ---- vectors and SQ8 ------------------------------------------------------

void NodeStorage::write_codes(std::uint32_t node, const std::uint8_t* codes) {
  std::memcpy(node_ptr_mut(node) + vector_offset_, codes, dimensions_);
}

void NodeStorage::set_sq8_entry(std::uint32_t node, float norm_sq, std::int32_t sum) {
  if (norms_.size() < std::size_t{node} + 1) norms_.resize(std::size_t{node} + 1, 0.0f);
  if (sq8_sums_.size() < std::size_t{node} + 1) sq8_sums_.resize(std::size_t{node} + 1, 0);
  norms_[node] = norm_sq;
  sq8_sums_[node] = sum;
}

void NodeStorage::compute_self_dots() {
  if (sq8_) return;
  // Sized before the loop starts, since a resize inside it would move the array under other
  // threads. Each block then writes only its own indices, so no lock is needed.
  self_dots_.resize(len_);
  // Blocks of nodes across the cores: for a mapped storage this is also
  // the first read of every page, so its faults spread out too.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len_, 2048),
                    [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t n = range.begin(); n < range.end(); ++n) {
      const float* v = vector_of_record(base_ + n * node_size_);
      self_dots_[n] = distance::dot_product(v, v, dimensions_);
    }
  });
}

void NodeStorage::set_vector(std::uint32_t node, std::span<const float> v) {
  if (v.size() != dimensions_) throw NodeStorageError("Vector dimension mismatch");
  if (!sq8_) {
    std::byte* rec = node_ptr_mut(node);
    std::memcpy(rec + vector_offset_, v.data(), v.size() * sizeof(float));
    // Minus zero is the exact identity of float addition, so the first square is added unchanged.
    // A vector with no components yields -0.0.
    float sum = -0.0f;
    for (float x : v) sum += x * x;
    // After allocate_nodes both arrays already reach this node, so neither is resized here. That
    // is what allows distinct nodes to be written from several threads.
    if (norms_.size() < std::size_t{node} + 1) norms_.resize(std::size_t{node} + 1, 0.0f);
    norms_[node] = sum;
    if (self_dots_.size() < std::size_t{node} + 1) self_dots_.resize(std::size_t{node} + 1, 0.0f);
    // Kept apart from the norm above: the kernel may add the products in another order, and the
    // two results can then differ in their last bits.
    self_dots_[node] = distance::dot_product(v.data(), v.data(), v.size());
    return;
  }
  if (sq8_trained_) {
    if (!sq8_params_) throw NodeStorageError("SQ8 params missing despite trained flag");
    std::byte* rec = node_ptr_mut(node);
    auto* codes = reinterpret_cast<std::uint8_t*>(rec + vector_offset_);
    const std::int32_t sum = sq8_params_->encode_into(v, codes);
    // The norm is taken from the codes just written and not from v, so it matches the rounded
    // vector that distance_sq8 compares against.
    set_sq8_entry(node, sq8_params_->decoded_norm_sq({codes, dimensions_}), sum);
    return;
  }
  // Resolving the record first means a bad id or a mapped storage throws before the buffer has
  // grown.
  std::byte* rec = node_ptr_mut(node);
  // The buffer has no ids: node i's vector is expected at i * dimensions_. Until training, vectors
  // must therefore be set once per node and in id order.
  training_buffer_.insert(training_buffer_.end(), v.begin(), v.end());
  std::memset(rec + vector_offset_, 0, dimensions_);
  const std::size_t count = dimensions_ == 0 ? 0 : training_buffer_.size() / dimensions_;
  // The 256th buffered vector triggers training, inside the same call that stored it, so that call
  // can also throw a training error.
  if (count > 255) train_quantization();
}

void NodeStorage::train_quantization() {
  const std::size_t d = dimensions_;
  const std::size_t n = d == 0 ? 0 : training_buffer_.size() / d;
  std::vector<std::span<const float>> views;
  views.reserve(n);
  // The views point into training_buffer_, so it must stay untouched until the encoding loop below
  // has finished.
  for (std::size_t i = 0; i < n; ++i) views.emplace_back(training_buffer_.data() + i * d, d);
  ScalarParams params;
  try {
    params = ScalarParams::train_with_percentiles(views);
  } catch (const compression::QuantizationError& e) {
    // Nothing has been changed at this point: the storage stays untrained and keeps its buffered
    // vectors.
    throw NodeStorageError(e.what());
  }
  sq8_params_ = params;
  sq8_trained_ = true;
  norms_.reserve(norms_.size() + n);
  sq8_sums_.reserve(sq8_sums_.size() + n);
  std::vector<std::uint8_t> codes(d);
  // Position i in the buffer is node i, so every node stored so far now receives its real codes in
  // place of the zeros written by set_vector.
  for (std::size_t i = 0; i < n; ++i) {
    const auto node = static_cast<std::uint32_t>(i);
    const std::int32_t sum = params.encode_into(views[i], codes.data());
    write_codes(node, codes.data());
    set_sq8_entry(node, params.decoded_norm_sq(codes), sum);
  }
  training_buffer_.clear();
  training_buffer_.shrink_to_fit();
}

void NodeStorage::flush_sq8_training() {
  // Serves a storage that ends with fewer vectors than the automatic trigger needs. Once trained
  // or with an empty buffer, the call does nothing.
  if (!sq8_ || sq8_trained_ || training_buffer_.empty()) return;
  try {
    train_quantization();
  } catch (const NodeStorageError&) {
    // An untrained storage keeps answering at full precision.
  }
}

std::optional<QueryPrep> NodeStorage::prepare_query(std::span<const float> query) const {
  if (!sq8_params_) return std::nullopt;
  return sq8_params_->prepare_query(query);
}

std::optional<float> NodeStorage::distance_sq8(const QueryPrep& q, std::uint32_t node) const {
  // The side arrays are checked as well as len_, because a node can be allocated before its norm
  // and code sum exist.
  if (!sq8_params_ || !sq8_trained_ || node >= len_ || node >= norms_.size() ||
      node >= sq8_sums_.size()) {
    return std::nullopt;
  }
  const ScalarParams& p = *sq8_params_;
  const std::uint32_t dot =
      ScalarParams::int_dot_product(q.quantized.data(), codes_of_record(record(node)),
                                    std::min(q.quantized.size(), p.dimensions));
  // With each component decoded as scale · code + offset, the inner product splits into d·offset²
  // + scale·offset·(both code sums) + scale²·(code dot product). For scale 0.5 and offset 1, codes
  // (2,4) and (0,2) decode to (2,3) and (1,2): the inner product is 2 + 0.5·8 + 0.25·8 = 8, and
  // norms 13 and 5 give 18 - 16 = 2, the squared distance.
  const float s2 = p.scale * p.scale;
  const float so = p.scale * p.offset;
  const float oo = (p.offset * p.offset) * static_cast<float>(p.dimensions);
  // Added as unsigned because signed overflow is undefined, while unsigned addition wraps.
  const std::int32_t sums = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(q.sum) + static_cast<std::uint32_t>(sq8_sums_[node]));
  const float inner = oo + (so * static_cast<float>(sums) + s2 * static_cast<float>(dot));
  return (q.norm_sq + norms_[node]) - (inner + inner);
}

void NodeStorage::distance_sq8_batch(const QueryPrep& q, std::span<const std::uint32_t> nodes,
                                     float* out) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A node without a distance leaves its place in out as it was, so the caller must fill out
    // beforehand to tell such nodes apart.
    if (auto d = distance_sq8(q, nodes[i])) out[i] = *d;
  }
}

bool NodeStorage::get_dequantized_into(std::uint32_t node, float* out) const {
  if (!sq8_) {
    std::memcpy(out, vector(node), dimensions_ * sizeof(float));
    return true;
  }
  if (!sq8_trained_) {
    // Before training, the exact components are still in the buffer; with 128 dimensions node 2
    // starts at 256. A node whose vector has not been buffered gives false, whereas in f32 mode an
    // id past the end throws.
    const std::size_t start = std::size_t{node} * dimensions_;
    if (start + dimensions_ > training_buffer_.size()) return false;
    std::memcpy(out, training_buffer_.data() + start, dimensions_ * sizeof(float));
    return true;
  }
  if (!sq8_params_) return false;
  sq8_params_->dequantize_into({codes_of_record(node_ptr(node)), dimensions_}, out);
  return true;
}

std::optional<std::vector<float>> NodeStorage::get_dequantized(std::uint32_t node) const {
  std::vector<float> out(dimensions_);
  if (!get_dequantized_into(node, out.data())) return std::nullopt;
  return out;
}

void NodeStorage::restore_sq8_state(std::optional<ScalarParams> params, bool trained,
                                    std::vector<float> norms, std::vector<std::int32_t> sums,
                                    std::vector<float> training_buffer) {
  // Everything is replaced as given and the lengths are not compared with len_. Short norms or
  // sums make distance_sq8 return nothing for the nodes they miss.
  sq8_params_ = std::move(params);
  sq8_trained_ = trained;
  norms_ = std::move(norms);
  sq8_sums_ = std::move(sums);
  training_buffer_ = std::move(training_buffer);
}

std::size_t NodeStorage::memory_usage() const {
  // An owned array counts by capacity: 65 nodes of 704 bytes, grown by doubling, occupy 128
  // records or 90112 bytes.
  const std::size_t records = is_mapped() ? mapping_.size : capacity_ * node_size_;
  return records + upper_.memory_usage() +
         4 * (norms_.size() + sq8_sums_.size() + training_buffer_.size());
}

}  // namespace ruvonex::vector::hnsw::node_storage
