// The exact k-nearest scan over a set of candidate slots: what a filtered
// search runs once its filter has been decided for every record at once.
//
// The distances are the store's exact ones (the Euclidean distance, one minus
// the cosine similarity with NaN for a zero norm, the negated dot product),
// bit for bit what the single-pair kernels give, and the hits come in the
// order select_nearest gives for the candidates in ascending slot order:
// by distance, ties by slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/types/metric.h"
#include "src/types/roaring.h"
#include "src/vector/store/record_store.h"

namespace ruvonex::vector::store {

// The ascending slots of the bitmap, in a buffer owned by the calling thread
// and reused by its next call: valid until then.
std::span<const std::uint32_t> candidate_slots(const types::RoaringBitmap& bitmap);

// Up to this many hits the candidates may come in any order: ties rank by
// slot whatever the order the slots are scored in. A larger k wants them
// ascending.
inline constexpr std::size_t ANY_ORDER_MAX_K = 32;

// The k nearest of the candidates (distinct slots, ascending unless k is at
// most ANY_ORDER_MAX_K) as (slot, distance).
// Slots without a vector, or beyond the table, are left out; deletion is the
// caller's to have taken out of the candidates. The query has the table's
// dimension. A large set is scored on several threads (the crew kept for
// searches that come one at a time, else the pool's), the calling thread
// among them; the hits are the same either way.
std::vector<std::pair<std::size_t, float>> scan_candidates(const RecordStore& records,
                                                           types::Metric metric,
                                                           std::span<const float> query,
                                                           std::span<const std::uint32_t> slots,
                                                           std::size_t k);

// While one lives on a thread, the scans it runs there share their work
// with the pool's threads only, never with the threads kept for searches
// that come one at a time: for the searches of a batch, which keep every
// processor busy already.
class PoolOnlyScans {
 public:
  PoolOnlyScans() noexcept;
  ~PoolOnlyScans();
  PoolOnlyScans(const PoolOnlyScans&) = delete;
  PoolOnlyScans& operator=(const PoolOnlyScans&) = delete;
};

}  // namespace ruvonex::vector::store
