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
// dimension. A large set is scored on several of the pool's threads while
// the calling thread waits for them; the hits are the same either way.
std::vector<std::pair<std::size_t, float>> scan_candidates(const RecordStore& records,
                                                           types::Metric metric,
                                                           std::span<const float> query,
                                                           std::span<const std::uint32_t> slots,
                                                           std::size_t k);

}  // namespace ruvonex::vector::store
