/*
 * Implements a vector index split into one mutable segment that takes inserts and a list of frozen
 * ones that are only searched. Inserts go to the mutable segment under its own lock; when it is
 * full it is frozen, replaced by an empty one, and added to the list. Each such change builds a
 * new view and swaps it into current_, so a reader holding an older view keeps a complete set of
 * segments. A search asks each segment for its k nearest and merges the partial results. Changing
 * operations rely on the caller keeping other users of the manager out.
 */
#include "src/vector/hnsw/segment_manager.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <limits>

namespace ruvonex::vector::hnsw::segment_manager {
namespace {

// Frozen segments are searched on the pool from this many on.
constexpr std::size_t PARALLEL_FROZEN_SEGMENTS = 4;

// Key whose unsigned order is the IEEE 754 total order of the float.
std::uint32_t total_order_key(float f) {
  // Flipping all bits of a negative float reverses its order, and setting the top bit of the
  // others puts them above the negatives. So -1.0 (0xBF800000) becomes 0x407FFFFF, below 1.0
  // (0x3F800000), which becomes 0xBF800000; -0.0 lands just below +0.0, and a NaN with a clear
  // sign bit above infinity.
  const auto u = std::bit_cast<std::uint32_t>(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Compares keys because a plain < on floats is no strict weak order once a NaN distance occurs,
// and the sorting below requires one. Hits at equal distance count as equivalent, so their
// relative order is unspecified.
bool nearer(const SegmentSearchResult& a, const SegmentSearchResult& b) {
  return total_order_key(a.distance) < total_order_key(b.distance);
}

}  // namespace

void merge_top_k_segment_results(std::vector<SegmentSearchResult>& results, std::size_t k) {
  if (k == 0) {
    results.clear();
    return;
  }
  const std::size_t n = results.size();
  // For many hits, a linear partition first moves the k nearest to the front so that only those
  // are sorted. With k = 10, 40 hits give 39 / 4 = 9 and are sorted whole, while 41 give 10 and
  // are partitioned.
  if (n > 0 && (n - 1) / 4 >= k) {  // n > 4k, without 4k overflowing
    std::nth_element(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(k), results.end(),
                     nearer);
    results.resize(k);
  }
  std::sort(results.begin(), results.end(), nearer);
  if (results.size() > k) results.resize(k);
}

// ---- view -----------------------------------------------------------------

PublishedSegmentView::PublishedSegmentView(MutableSegment mutable_segment, FrozenList frozen,
                                           SegmentConfig config, std::uint64_t generation)
    : mutable_(std::make_shared<LockedMutable>(std::move(mutable_segment))),
      frozen_(std::make_shared<const FrozenList>(std::move(frozen))),
      config_(std::move(config)),
      generation_(generation) {}

PublishedSegmentView::PublishedSegmentView(std::shared_ptr<LockedMutable> mutable_segment,
                                           std::shared_ptr<const FrozenList> frozen,
                                           SegmentConfig config, std::uint64_t generation)
    : mutable_(std::move(mutable_segment)),
      frozen_(std::move(frozen)),
      config_(std::move(config)),
      generation_(generation) {}

// The new view shares this view's LockedMutable, so later inserts show up in both views; only the
// frozen list differs.
std::shared_ptr<PublishedSegmentView> PublishedSegmentView::clone_with_frozen(
    FrozenList frozen, std::uint64_t generation) const {
  return std::make_shared<PublishedSegmentView>(
      mutable_, std::make_shared<const FrozenList>(std::move(frozen)), config_, generation);
}

// The counterpart of clone_with_frozen: the frozen list is shared and the mutable segment gets a
// new lock of its own, with frozen_into empty.
std::shared_ptr<PublishedSegmentView> PublishedSegmentView::clone_with_mutable(
    MutableSegment segment, std::uint64_t generation) const {
  return std::make_shared<PublishedSegmentView>(std::make_shared<LockedMutable>(std::move(segment)),
                                                frozen_, config_, generation);
}

std::size_t PublishedSegmentView::mutable_len() const {
  std::shared_lock lock(mutable_->lock);
  return mutable_->segment.len();
}

// Adds frozen_into for a view older than the freeze, whose frozen list lacks that segment. Both
// parts are read under one lock hold, so a freeze in between can neither drop nor double the
// records. The frozen list needs no lock, since a view never alters it.
std::size_t PublishedSegmentView::len() const {
  std::size_t total;
  {
    std::shared_lock lock(mutable_->lock);
    total = mutable_->segment.len() + (mutable_->frozen_into ? mutable_->frozen_into->len() : 0);
  }
  for (const auto& f : *frozen_) total += f->len();
  return total;
}

std::size_t PublishedSegmentView::total_memory() const {
  std::size_t total;
  {
    std::shared_lock lock(mutable_->lock);
    total = mutable_->segment.index().storage().memory_usage();
    if (mutable_->frozen_into) total += mutable_->frozen_into->index().storage().memory_usage();
  }
  for (const auto& f : *frozen_) total += f->index().storage().memory_usage();
  return total;
}

// Taking k hits from each segment is enough, because a hit that is not among the k best of its own
// segment cannot be among the k best overall.
template <class SearchOne, class SearchFrozen>
std::vector<EngineSearchResult> PublishedSegmentView::search_all(std::size_t k,
                                                                 SearchOne&& search_mutable,
                                                                 SearchFrozen&& search_frozen) const {
  std::vector<SegmentSearchResult> hits;
  std::shared_ptr<const FrozenSegment> frozen_into;
  {
    std::shared_lock lock(mutable_->lock);
    // The search and the copy of frozen_into must share one lock hold. If a freeze came between
    // them, the same records would be found in the segment and again in frozen_into. The copied
    // pointer then keeps the frozen segment alive, so it is searched after the lock is released
    // and does not delay inserts.
    hits = search_mutable(mutable_->segment);
    frozen_into = mutable_->frozen_into;
  }
  if (frozen_into) {
    auto part = search_frozen(*frozen_into);
    hits.insert(hits.end(), part.begin(), part.end());
  }
  const FrozenList& frozen = *frozen_;
  // The division tests for overflow of frozen.size() * k before multiplying, and max(k, 1) avoids
  // dividing by zero. Three segments with k = 10 reserve 30 more places; a huge k reserves
  // nothing, so a caller's k alone cannot force a giant allocation.
  const std::size_t extra =
      frozen.size() > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(k, 1)
          ? std::numeric_limits<std::size_t>::max() - hits.size()
          : frozen.size() * k;
  if (extra < (std::size_t{1} << 24)) hits.reserve(hits.size() + extra);
  if (frozen.size() >= PARALLEL_FROZEN_SEGMENTS) {
    std::vector<std::vector<SegmentSearchResult>> per_segment(frozen.size());
    // Isolated: the caller may hold read locks while it waits here, some
    // of them locks that let a waiting writer go first, and must not take
    // up an unrelated task that asks for one of them again.
    tbb::this_task_arena::isolate([&] {
      // Each task writes only its own element of per_segment, so the results need no lock; they
      // are joined in list order once all tasks are done.
      tbb::parallel_for(std::size_t{0}, frozen.size(),
                        [&](std::size_t i) { per_segment[i] = search_frozen(*frozen[i]); });
    });
    for (auto& part : per_segment) hits.insert(hits.end(), part.begin(), part.end());
  } else {
    for (const auto& f : frozen) {
      auto part = search_frozen(*f);
      hits.insert(hits.end(), part.begin(), part.end());
    }
  }
  merge_top_k_segment_results(hits, k);
  std::vector<EngineSearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({h.slot, h.distance});
  return out;
}

std::vector<EngineSearchResult> PublishedSegmentView::search(std::span<const float> query,
                                                             std::size_t k, std::size_t ef) const {
  return search_all(
      k, [&](const MutableSegment& m) { return m.search(query, k, ef); },
      [&](const FrozenSegment& f) { return f.search(query, k, ef); });
}

std::vector<EngineSearchResult> PublishedSegmentView::search_with_filter(
    std::span<const float> query, std::size_t k, std::size_t ef, const SlotFilter& filter) const {
  // The same predicate goes to every segment. When the frozen segments are searched on the pool,
  // several threads may call it at once, so the filter has to bear concurrent calls.
  const index::SlotPredicate pred = filter;
  return search_all(
      k, [&](const MutableSegment& m) { return m.search_with_filter(query, k, ef, pred); },
      [&](const FrozenSegment& f) { return f.search_with_filter(query, k, ef, pred); });
}

// ---- manager --------------------------------------------------------------

SegmentManager::SegmentManager(SegmentConfig config, MutableSegment first)
    : config_(config),
      current_(std::make_shared<PublishedSegmentView>(std::move(first), FrozenList{}, config, 0)) {}

MutableSegment SegmentManager::new_mutable_segment(const SegmentConfig& config) {
  if (config.quantization) {
    // The quantized constructor takes no capacity, so segment_capacity has no effect on this
    // branch.
    return MutableSegment::new_quantized(config.dimensions, config.params, config.distance_fn);
  }
  return MutableSegment::with_capacity(config.dimensions, config.params, config.distance_fn,
                                       config.segment_capacity);
}

SegmentManager SegmentManager::create(const SegmentConfig& config) {
  return SegmentManager(config, new_mutable_segment(config));
}

SegmentManager SegmentManager::with_merge_policy(const SegmentConfig& config,
                                                 const merge::MergePolicy& policy) {
  SegmentManager m(config, new_mutable_segment(config));
  m.merge_policy_ = policy;
  return m;
}

SegmentManager SegmentManager::build_parallel_with_slots_from_refs(
    const SegmentConfig& config, VectorRefs vectors,
    std::span<const std::uint32_t> slots) {
  if (slots.size() != vectors.size()) {
    throw HNSWError::invalid_params("one slot per vector is required");
  }
  HNSWIndex graph = HNSWIndex::build_parallel_from_refs(config.dimensions, config.params,
                                                        config.distance_fn, config.quantization,
                                                        vectors);
  return SegmentManager(config, MutableSegment::from_index(std::move(graph), slots));
}

std::uint32_t SegmentManager::insert_with_slot(std::span<const float> vector, std::uint32_t slot) {
  bool full;
  {
    // The shared lock has to end with this block: freeze_mutable takes the same mutex exclusively,
    // and a thread that still held it shared would block itself.
    std::shared_lock lock(current_->mutable_segment()->lock);
    full = current_->mutable_segment()->segment.is_full();
  }
  if (full) freeze_mutable();
  // Looked up only after the possible freeze, which replaces current_; a reference taken earlier
  // would lead to the retired segment.
  LockedMutable& m = *current_->mutable_segment();
  std::unique_lock lock(m.lock);
  return m.segment.insert_with_slot(vector, slot);
}

// An empty mutable segment is replaced too, but yields no frozen segment and uses no id. With
// generation 5 and next id 2, a non-empty freeze publishes the fresh mutable segment as generation
// 6 and the list with segment 2 as generation 7, leaving next id 3; an empty one stops at
// generation 6 and id 2. Finalizing comes after that.
void SegmentManager::freeze_mutable(MergeStart merge_start) {
  // Built before any state changes, so that an exception here leaves the manager as it was.
  MutableSegment fresh = new_mutable_segment(config_);
  ++generation_;
  const std::uint64_t frozen_id = next_segment_id_;
  std::shared_ptr<const FrozenSegment> frozen;
  {
    LockedMutable& m = *current_->mutable_segment();
    std::unique_lock lock(m.lock);
    if (!m.segment.is_empty()) {
      MutableSegment placeholder = new_mutable_segment(config_);
      MutableSegment old = std::move(m.segment);
      m.segment = std::move(placeholder);
      frozen = std::make_shared<const FrozenSegment>(
          FrozenSegment::from_mutable(std::move(old), frozen_id));
      m.frozen_into = frozen;
    }
    // Install the new view before releasing the old segment's lock, so that a
    // search waiting on it finds the placeholder, never a half-frozen graph.
    current_ = current_->clone_with_mutable(std::move(fresh), generation_);
  }
  if (frozen) {
    // Must precede the finalizing step, which may start a merge that reserves the next id for its
    // result.
    ++next_segment_id_;
    publish_frozen_segment(std::move(frozen));
  }
  finalize_published_frozen_change(merge_start);
}

// With an empty mutable segment nothing happens at all: no new generation, and no finished merge
// is applied.
void SegmentManager::flush(MergeStart merge_start) {
  bool empty;
  {
    std::shared_lock lock(current_->mutable_segment()->lock);
    empty = current_->mutable_segment()->segment.is_empty();
  }
  if (!empty) freeze_mutable(merge_start);
}

// Copies the list of pointers, not the segments, because older views still read the previous list.
// It does not finalize; callers do that afterwards, once the new list is in place.
void SegmentManager::publish_frozen_segment(std::shared_ptr<const FrozenSegment> segment) {
  ++generation_;
  FrozenList list = current_->frozen();
  list.push_back(std::move(segment));
  current_ = current_->clone_with_frozen(std::move(list), generation_);
}

std::optional<node_storage::SharedVectorRows> SegmentManager::insert_batch_parallel_from_refs(
    VectorRefs vectors, std::span<const std::uint32_t> slots) {
  if (slots.size() != vectors.size()) {
    throw HNSWError::invalid_params("one slot per vector is required");
  }
  HNSWIndex graph = HNSWIndex::build_parallel_from_refs(config_.dimensions, config_.params,
                                                        config_.distance_fn, config_.quantization,
                                                        vectors);
  // The graph was built without the record slots, so they are assigned here, before the segment
  // becomes visible to searches.
  graph.remap_slots(slots);
  // A frozen segment never changes its records, and this one keeps the
  // build's node order.
  std::optional<node_storage::SharedVectorRows> rows = graph.storage().share_vector_rows();
  // The rows had to be taken before this line, which moves the graph away.
  publish_frozen_segment(create_merged_segment(std::move(graph)));
  finalize_published_frozen_change();
  return rows;
}

std::optional<node_storage::SharedVectorRows> SegmentManager::share_mutable_vector_rows(
    std::uint32_t first_slot, std::size_t count) const {
  const LockedMutable& m = *current_->mutable_segment();
  std::shared_lock lock(m.lock);
  const std::vector<std::uint32_t>& slots = m.segment.slots();
  // If first_slot is absent, start is the end of the list and the distance below is 0, so the
  // count check also covers that case.
  const auto start = std::find(slots.begin(), slots.end(), first_slot);
  if (count == 0 || static_cast<std::size_t>(slots.end() - start) < count) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    // The sum is computed as std::size_t, so where that is wider than 32 bits a run reaching past
    // the largest slot does not wrap round to match slot 0.
    if (start[static_cast<std::ptrdiff_t>(i)] != first_slot + i) return std::nullopt;
  }
  std::optional<node_storage::SharedVectorRows> rows = m.segment.index().storage().share_vector_rows();
  // A position in slots is also the node's row number. With slots 5, 6, 7, 8, a request for 2 from
  // slot 6 gives node 1, so first advances by one stride and count becomes 2.
  const auto node = static_cast<std::size_t>(start - slots.begin());
  if (!rows || rows->count < node + count) return std::nullopt;
  rows->first += node * rows->stride;
  rows->count = count;
  return rows;
}

// segment_ids[i] belongs to segments[i]. The copied pointers keep these segments alive even after
// the manager publishes another list.
PublishedFrozenSnapshot SegmentManager::published_frozen_snapshot() const {
  PublishedFrozenSnapshot snap;
  snap.segments = current_->frozen();
  for (const auto& s : snap.segments) {
    snap.segment_ids.push_back(s->id());
    snap.total_vectors += s->len();
  }
  return snap;
}

}  // namespace ruvonex::vector::hnsw::segment_manager
