#include "src/vector/store/candidate_scan.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/distance/block16.h"
#include "src/distance/distance.h"
#include "src/vector/store/result_order.h"
#include "src/vector/store/scan_crew.h"

namespace ruvonex::vector::store {
namespace {

using Hit = std::pair<std::size_t, float>;
constexpr auto hit_distance = [](const Hit& hit) { return hit.second; };
using NearestHits = NearestK<Hit, decltype(hit_distance)>;

constexpr std::size_t GROUP = 16;
// The distances of this many rows wait in a scan before the nearest are
// picked from them; a multiple of GROUP.
constexpr std::size_t HELD = 32 * GROUP;
// Candidates are scattered over the row array, so each row is a fetch from
// far memory: the rows this many candidates ahead are asked for while the
// current group is scored. A row's first two cache lines are asked for
// explicitly; the hardware's own prefetch brings the rest once they arrive.
// Asking for every line stalls on the processor's few outstanding-miss slots.
constexpr std::size_t LOOKAHEAD = 16;
constexpr std::size_t PREFETCH_LINES = 2;
// Up to this many bytes of rows the candidates are read without asking
// ahead: a set this small stays in the core's cache from one search to the
// next, when searches repeat a filter, and the prefetches only cost the loop
// its time.
constexpr std::size_t PREFETCH_MIN_BYTES = std::size_t{512} << 10;
// A scan is spread over the pool's threads only when each part gets at
// least this many candidates: below it, waking the threads and merging cost
// more than the scoring they share.
constexpr std::size_t MIN_PART_SLOTS = 1024;
// Candidates are handed to the threads of a parallel scan this many at a
// time: a run takes a few microseconds, so the threads finish close together.
constexpr std::size_t RUN_SLOTS = 256;

// The k nearest for k ≤ ANY_ORDER_MAX_K, ranked by (distance in the total
// order, slot): each hit packed into one integer that orders that way, the
// held ones in a short sorted array. Offers cost one comparison once k are
// held, and placing a hit shifts a few integers.
class FewNearest {
 public:
  explicit FewNearest(std::size_t k) : k_(k) {}

  void offer(std::uint32_t slot, float distance) {
    const std::uint64_t packed = pack(slot, distance);
    if (packed >= bound_) return;
    std::size_t at = size_ < k_ ? size_++ : k_ - 1;  // when full the farthest drops out
    while (at > 0 && held_[at - 1] > packed) {
      held_[at] = held_[at - 1];
      --at;
    }
    held_[at] = packed;
    if (size_ == k_) bound_ = held_[k_ - 1];
  }

  // The largest total_order_key a distance may have and still be kept:
  // a farther hit is refused by offer whatever its slot.
  std::int32_t admit_key() const {
    if (size_ < k_) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bound_ >> 32) ^ 0x8000'0000u);
  }

  std::vector<Hit> take() const {
    std::vector<Hit> hits(size_);
    for (std::size_t i = 0; i < size_; ++i) hits[i] = unpack(held_[i]);
    return hits;
  }

  // The packed form of a hit: total_order_key with its sign bit flipped
  // orders like an unsigned number, and the slot breaks ties. No hit packs
  // to the largest value (no slot is 2^32 − 1), which stands for no bound.
  static std::uint64_t pack(std::uint32_t slot, float distance) {
    const auto key = static_cast<std::uint32_t>(total_order_key(distance)) ^ 0x8000'0000u;
    return (std::uint64_t{key} << 32) | slot;
  }
  static Hit unpack(std::uint64_t packed) {
    // total_order_key keeps the sign bit and undoes itself.
    const auto key = static_cast<std::int32_t>(static_cast<std::uint32_t>(packed >> 32) ^ 0x8000'0000u);
    const std::int32_t bits = total_order_key(std::bit_cast<float>(key));
    return {static_cast<std::size_t>(packed & 0xFFFF'FFFFu), std::bit_cast<float>(bits)};
  }

 private:
  const std::size_t k_;
  std::size_t size_ = 0;
  std::uint64_t bound_ = ~std::uint64_t{0};
  std::uint64_t held_[ANY_ORDER_MAX_K];
};

// NearestK for a larger k, fed in ascending slot order so that its ties by
// offer order are ties by slot.
class ManyNearest {
 public:
  ManyNearest(std::size_t k, std::size_t offers) : nearest_(k, hit_distance) { nearest_.reserve(offers); }
  void offer(std::uint32_t slot, float distance) { nearest_.offer({slot, distance}); }
  // Every hit is offered: NearestK ranks ties by the order of its offers.
  static std::int32_t admit_key() { return std::numeric_limits<std::int32_t>::max(); }
  std::vector<Hit> take() { return nearest_.take(); }

 private:
  NearestHits nearest_;
};

// Turns sixteen comparison values of one group into the store's distances
// and offers the first `real` of them, in order.
template <types::Metric M>
struct Finish;

// With SSE2 four lanes at a time: square roots and quotients are correctly
// rounded in every lane as in a scalar operation, so the distances keep
// their bits, and a group costs a few instructions instead of sixteen
// scalar square roots and divisions.
template <>
struct Finish<types::Metric::L2> {
  static void apply(const float* raw, const float*, float, float* out) {
#if defined(__SSE2__)
    for (std::size_t j = 0; j < GROUP; j += 4) _mm_storeu_ps(out + j, _mm_sqrt_ps(_mm_loadu_ps(raw + j)));
#else
    for (std::size_t j = 0; j < GROUP; ++j) out[j] = std::sqrt(raw[j]);
#endif
  }
};

template <>
struct Finish<types::Metric::InnerProduct> {
  static void apply(const float* raw, const float*, float, float* out) {
    for (std::size_t j = 0; j < GROUP; ++j) out[j] = -raw[j];
  }
};

template <>
struct Finish<types::Metric::Cosine> {
  static void apply(const float* raw, const float* self_dots, float query_norm, float* out) {
    distance::cosines_precomputed_from_dots(raw, query_norm, self_dots, GROUP, out);
  }
};

// Bit j set when distances[j] may be kept under the bound: its
// total_order_key is at most `admit`.
std::uint32_t may_keep(const float* distances, std::int32_t admit) {
  std::uint32_t mask = 0;
#if defined(__SSE2__)
  const __m128i bound = _mm_set1_epi32(admit);
  for (std::size_t j = 0; j < GROUP; j += 4) {
    const __m128i bits = _mm_castps_si128(_mm_loadu_ps(distances + j));
    // total_order_key, four lanes at a time.
    const __m128i key = _mm_xor_si128(bits, _mm_srli_epi32(_mm_srai_epi32(bits, 31), 1));
    const __m128i farther = _mm_cmpgt_epi32(key, bound);
    mask |= static_cast<std::uint32_t>(~_mm_movemask_ps(_mm_castsi128_ps(farther)) & 0xF) << j;
  }
#else
  for (std::size_t j = 0; j < GROUP; ++j) {
    if (total_order_key(distances[j]) <= admit) mask |= 1u << j;
  }
#endif
  return mask;
}

template <types::Metric M, typename Keep>
void scan(const RecordStore::VectorRows& rows, const float* query, float query_norm,
          std::span<const std::uint32_t> slots, std::size_t lines, Keep& nearest) {
  const std::size_t n = rows.width();
  const std::size_t count = slots.size();

  std::uint32_t group_slots[GROUP];
  const float* vectors[GROUP];
  float self_dots[GROUP];
  float raw[GROUP];
  std::size_t filled = 0;

  // The distances of up to HELD rows are kept in order and the nearest
  // picked from them in one go: which of a group's hits are kept depends on
  // the end of a long chain of dependent sums, and a branch on it right
  // after the group, wrong whenever the group holds a new near hit, would
  // throw away the rows being scored behind it.
  std::uint32_t scored_slots[HELD];
  float scored[HELD];
  std::size_t done = 0;
  // Once k are held most of a group is farther than all of them: those are
  // screened out together, and only the rest offered one by one, in order.
  // The bound only tightens as hits are kept, so a hit it screens out would
  // have been refused by its offer.
  const auto pick = [&] {
    for (std::size_t first = 0; first < done; first += GROUP) {
      const std::size_t real = std::min(GROUP, done - first);
      std::uint32_t offered = may_keep(scored + first, nearest.admit_key()) & ((1u << real) - 1u);
      while (offered != 0) {
        const int j = std::countr_zero(offered);
        offered &= offered - 1;
        nearest.offer(scored_slots[first + j], scored[first + j]);
      }
    }
    done = 0;
  };

  const auto score = [&](std::size_t real) {
    if (M == types::Metric::L2) {
      distance::l2_distance_squared_x16(query, vectors, n, raw);
    } else {
      distance::dot_product_x16(query, vectors, n, raw);
    }
    // Only the last group is short: done is a multiple of GROUP below HELD
    // here, so all sixteen written fit.
    Finish<M>::apply(raw, self_dots, query_norm, scored + done);
    std::copy_n(group_slots, GROUP, scored_slots + done);
    done += real;
    if (done == HELD) pick();
  };

  // The address of a slot's row is worked out without asking whether the
  // slot holds one: that test reads the slot's entry, itself a miss, and the
  // prefetch would wait on it. A prefetch of an address outside the rows
  // does nothing.
  const auto fetch = [&](std::uint32_t slot) {
    const auto row = reinterpret_cast<std::uintptr_t>(rows.vector(slot));
    for (std::size_t line = 0; line < lines; ++line) {
      __builtin_prefetch(reinterpret_cast<const char*>(row + 64 * line));
    }
  };
  const auto add = [&](std::uint32_t slot) {
    if (!rows.has_vector(slot)) return;
    group_slots[filled] = slot;
    vectors[filled] = rows.vector(slot);
    self_dots[filled] = rows.self_dot(slot);
    if (++filled == GROUP) {
      score(GROUP);
      filled = 0;
    }
  };
  if (lines == 0) {
    for (const std::uint32_t slot : slots) add(slot);
  } else {
    for (std::size_t i = 0; i < std::min(LOOKAHEAD, count); ++i) fetch(slots[i]);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + LOOKAHEAD < count) fetch(slots[i + LOOKAHEAD]);
      add(slots[i]);
    }
  }
  if (filled != 0) {
    // A short last group is padded with its last row: one more sixteen-pair
    // call instead of single kernels.
    for (std::size_t j = filled; j < GROUP; ++j) {
      vectors[j] = vectors[filled - 1];
      self_dots[j] = self_dots[filled - 1];
    }
    score(filled);
  }

  pick();
}

// The cache lines of each row a scan of `count` rows of `width` floats asks
// for ahead of scoring them: none for a set small enough to stay cached.
std::size_t prefetch_lines(std::size_t width, std::size_t count) {
  const std::size_t row_bytes = width * sizeof(float);
  if (row_bytes * count <= PREFETCH_MIN_BYTES) return 0;
  return std::min<std::size_t>(PREFETCH_LINES, (row_bytes + 63) / 64);
}

// Offers the candidates' hits to `nearest`.
// `lines` of each row are prefetched (prefetch_lines).
template <typename Keep>
void scan_into(Keep& nearest, const RecordStore::VectorRows& rows, types::Metric metric,
               const float* query, float query_norm, std::span<const std::uint32_t> slots,
               std::size_t lines) {
  switch (metric) {
    case types::Metric::Cosine:
      scan<types::Metric::Cosine>(rows, query, query_norm, slots, lines, nearest);
      break;
    case types::Metric::InnerProduct:
      scan<types::Metric::InnerProduct>(rows, query, 0.0f, slots, lines, nearest);
      break;
    case types::Metric::L2:
      scan<types::Metric::L2>(rows, query, 0.0f, slots, lines, nearest);
      break;
  }
}

// The k nearest of the candidates, scored on the calling thread.
std::vector<Hit> nearest_of(const RecordStore::VectorRows& rows, types::Metric metric,
                            const float* query, float query_norm,
                            std::span<const std::uint32_t> slots, std::size_t k,
                            std::size_t lines) {
  if (k <= ANY_ORDER_MAX_K) {
    FewNearest nearest(k);
    scan_into(nearest, rows, metric, query, query_norm, slots, lines);
    return nearest.take();
  }
  ManyNearest nearest(k, slots.size());
  scan_into(nearest, rows, metric, query, query_norm, slots, lines);
  return nearest.take();
}

// Scans on this thread leave the crew alone while positive.
thread_local int pool_only_depth = 0;

// Whether a scan here may be shared out over the crew: not on a thread of
// the pool, nor within a batch of searches, which keep every processor busy
// already and would only have the crew's threads compete with them.
bool crew_may_help() {
  return pool_only_depth == 0 && tbb::this_task_arena::current_thread_index() <= 0;
}

}  // namespace

PoolOnlyScans::PoolOnlyScans() noexcept { ++pool_only_depth; }
PoolOnlyScans::~PoolOnlyScans() { --pool_only_depth; }

std::span<const std::uint32_t> candidate_slots(const types::RoaringBitmap& bitmap) {
  thread_local std::vector<std::uint32_t> buffer;
  buffer.resize(bitmap.cardinality());
  if (!buffer.empty()) bitmap.toUint32Array(buffer.data());
  return buffer;
}

std::vector<Hit> scan_candidates(const RecordStore& records, types::Metric metric,
                                 std::span<const float> query,
                                 std::span<const std::uint32_t> slots, std::size_t k) {
  if (slots.empty() || k == 0) return {};
  const std::size_t threads =
      static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t parts = std::min(threads, slots.size() / MIN_PART_SLOTS);
  std::vector<Hit> hits;
  records.with_vector_rows([&](const RecordStore::VectorRows& rows) {
    if (rows.width() != query.size()) return;
    const float query_norm = metric == types::Metric::Cosine
                                 ? std::sqrt(distance::norm_squared(query.data(), query.size()))
                                 : 0.0f;
    const std::size_t lines = prefetch_lines(rows.width(), slots.size());
    if (parts <= 1) {
      hits = nearest_of(rows, metric, query.data(), query_norm, slots, k, lines);
      return;
    }
    // The candidates are dealt out in short runs, in order, to whichever
    // thread asks next: a thread that joins late takes fewer runs instead
    // of holding up the search with a large share of its own, and one that
    // joins after the last run is dealt finds nothing to do. Each thread
    // keeps the k nearest of the runs it scored, met in ascending order of
    // runs. Every hit of the whole k nearest is among those of its thread,
    // so sorting their hits by distance and slot ranks them as one pass
    // over all candidates does.
    const std::size_t runs = (slots.size() + RUN_SLOTS - 1) / RUN_SLOTS;
    std::atomic<std::size_t> next_run{0};
    std::vector<std::vector<Hit>> nearest(parts);
    const auto work = [&](auto& keep) {
      for (std::size_t run = next_run.fetch_add(1, std::memory_order_relaxed); run < runs;
           run = next_run.fetch_add(1, std::memory_order_relaxed)) {
        const std::size_t first = run * RUN_SLOTS;
        scan_into(keep, rows, metric, query.data(), query_norm,
                  slots.subspan(first, std::min(RUN_SLOTS, slots.size() - first)), lines);
      }
      return keep.take();
    };
    const auto part_work = [&](std::size_t part) {
      if (k <= ANY_ORDER_MAX_K) {
        FewNearest keep(k);
        nearest[part] = work(keep);
      } else {
        ManyNearest keep(k, slots.size() / parts);
        nearest[part] = work(keep);
      }
    };
    if (crew_may_help()) {
      ScanCrew::shared().run(parts, part_work);
    } else {
      // Isolated: this thread holds the row table's read lock while it
      // waits, and must not take up an unrelated task that wants the lock.
      // The threads run in a context of their own, so that an enclosing
      // parallel loop being cancelled cannot leave some runs unscored.
      tbb::task_group_context own_context(tbb::task_group_context::isolated);
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, parts, part_work, tbb::simple_partitioner(),
                          own_context);
      });
    }
    std::size_t total = 0;
    for (const std::vector<Hit>& part : nearest) total += part.size();
    hits.reserve(total);
    for (const std::vector<Hit>& part : nearest) hits.insert(hits.end(), part.begin(), part.end());
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      const std::int32_t left = total_order_key(a.second), right = total_order_key(b.second);
      return left != right ? left < right : a.first < b.first;
    });
    if (hits.size() > k) hits.resize(k);
  });
  return hits;
}

}  // namespace ruvonex::vector::store
