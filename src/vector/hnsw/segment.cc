/*
 * Builds mutable and frozen segments around an HNSWIndex and turns its hits into results that
 * carry record slots. While a segment is mutable, entry n of slots_ belongs to node n, and
 * searches and filters translate through that table. Freezing consumes the mutable segment and
 * writes the table into the nodes, so later hits need no lookup.
 */
#include "src/vector/hnsw/segment.h"

namespace ruvonex::vector::hnsw::segment {
namespace {

// Repeats the hit id as the slot, which is right only when the nodes' slot fields already hold
// record slots.
std::vector<SegmentSearchResult> frozen_hits(const std::vector<types::SearchResult>& hits) {
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({h.id, h.distance, h.id});
  return out;
}

}  // namespace

MutableSegment MutableSegment::with_capacity(std::size_t dimensions, const HNSWParams& params,
                                             Metric metric, std::size_t capacity) {
  MutableSegment s(HNSWIndex::create(dimensions, params, metric, false), capacity);
  // Reserves at most 100,000 entries: a capacity of 1,000,000 still sets the threshold of is_full,
  // but the table grows past the reserve as inserts arrive.
  s.slots_.reserve(std::min(capacity, DEFAULT_SEGMENT_CAPACITY));
  return s;
}

MutableSegment MutableSegment::new_quantized(std::size_t dimensions, const HNSWParams& params,
                                             Metric metric) {
  return MutableSegment(HNSWIndex::create(dimensions, params, metric, true), DEFAULT_SEGMENT_CAPACITY);
}

MutableSegment MutableSegment::from_index(HNSWIndex index, std::span<const std::uint32_t> slots) {
  // Read before the index is moved from. A graph of 250,000 nodes gets capacity 250,000 and is
  // full at once; one of 10 gets 100,000.
  const std::size_t capacity = std::max(index.len(), DEFAULT_SEGMENT_CAPACITY);
  MutableSegment s(std::move(index), capacity);
  s.slots_.assign(slots.begin(), slots.end());
  return s;
}

std::uint32_t MutableSegment::insert_with_slot(std::span<const float> vector, std::uint32_t slot) {
  const std::size_t before = index_.len();
  try {
    const std::uint32_t node = index_.insert(vector);
    slots_.push_back(slot);
    // With 7 nodes before, a throw that leaves 8 nodes and 7 slots adds the slot; one that leaves
    // 7 nodes adds nothing.
    return node;
  } catch (...) {
    // A node that stayed in the graph after a failure part-way through linking
    // still belongs to this slot; keep the table positional.
    if (index_.len() > before && slots_.size() < index_.len()) slots_.push_back(slot);
    throw;
  }
}

std::vector<SegmentSearchResult> MutableSegment::search(std::span<const float> query, std::size_t k,
                                                        std::size_t ef) const {
  const auto hits = index_.search(query, k, ef);
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({h.id, h.distance, slot_of(h.id)});
  return out;
}

std::vector<SegmentSearchResult> MutableSegment::search_with_filter(std::span<const float> query,
                                                                    std::size_t k, std::size_t ef,
                                                                    SlotPredicate filter) const {
  // The index tests node ids, while the caller's filter expects record slots.
  const auto mapped = [this, &filter](std::uint32_t id) { return filter(slot_of(id)); };
  const auto hits = index_.search_with_filter(query, k, ef, mapped);
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({h.id, h.distance, slot_of(h.id)});
  return out;
}

FrozenSegment FrozenSegment::from_mutable(MutableSegment segment, std::uint64_t id) {
  HNSWIndex index = std::move(segment.index_);
  index.storage_mut().flush_sq8_training();
  // Must precede the reordering: slots_ follows insertion order, and after renumbering its entry n
  // would no longer describe node n.
  index.remap_slots(segment.slots_);
  if (!index.is_empty()) {
    try {
      index.optimize_cache_locality();
    } catch (const HNSWError&) {
      // Insertion order searches equally well, only with more cache misses.
    }
  }
  return FrozenSegment(std::move(index), id);
}

std::vector<SegmentSearchResult> FrozenSegment::search(std::span<const float> query, std::size_t k,
                                                       std::size_t ef) const {
  try {
    return frozen_hits(index_.search(query, k, ef));
  } catch (const HNSWError&) {
    return {};
  }
}

std::vector<SegmentSearchResult> FrozenSegment::search_with_filter(std::span<const float> query,
                                                                   std::size_t k, std::size_t ef,
                                                                   SlotPredicate filter) const {
  try {
    // The filter goes in unwrapped, since the ids it is given are already record slots.
    return frozen_hits(index_.search_with_filter(query, k, ef, filter));
  } catch (const HNSWError&) {
    return {};
  }
}

}  // namespace ruvonex::vector::hnsw::segment
