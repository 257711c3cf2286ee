// k-nearest-neighbour searches of VectorStore.
#include "src/vector/store/vector_store.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "src/distance/distance.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/store/candidate_scan.h"
#include "src/vector/store/live_hits.h"
#include "src/vector/store/result_order.h"

namespace ruvonex::vector::store {

using hnsw::HNSWError;
using types::JsonValue;
using types::Metric;

namespace {

// The exact distance of a stored vector, as the store reports it: the
// Euclidean distance, one minus the cosine similarity (NaN when either
// vector has norm 0) or the negated dot product. Chosen once per search so
// the per-vector loop has no branch on the metric.
struct ExactDistance {
  Metric metric;
  std::span<const float> query;
  float query_norm;  // √(q·q), for Cosine

  ExactDistance(Metric m, std::span<const float> q)
      : metric(m),
        query(q),
        query_norm(std::sqrt(distance::norm_squared(q.data(), q.size()))) {}

  template <typename Visit>
  decltype(auto) with_kernel(Visit&& visit) const {
    const float* q = query.data();
    const std::size_t n = query.size();
    switch (metric) {
      case Metric::Cosine:
        return visit([q, n, qn = query_norm](std::span<const float> v) {
          const float vv = distance::norm_squared(v.data(), n);
          if (qn == 0.0f || vv == 0.0f) return std::numeric_limits<float>::quiet_NaN();
          return 1.0f - distance::dot_product(q, v.data(), n) / (qn * std::sqrt(vv));
        });
      case Metric::InnerProduct:
        return visit([q, n](std::span<const float> v) {
          return -distance::dot_product(q, v.data(), n);
        });
      case Metric::L2:
        break;
    }
    return visit([q, n](std::span<const float> v) {
      return std::sqrt(distance::l2_distance_squared(q, v.data(), n));
    });
  }
};

// The k nearest of an exact scan's hits.
constexpr auto distance_of = [](const SlotHit& hit) { return hit.second; };
using Nearest = NearestK<SlotHit, decltype(distance_of)>;

// Scores stored vectors against one query eight at a time through the
// eight-pair kernels, each distance bit for bit the one ExactDistance gives,
// and offers (slot, distance) to the nearest hits in the order the vectors
// came. A vector's self dot product stands in for its norm_squared.
// Scoring lags one group behind the vectors handed in, so that a group's
// rows were prefetched while the next group was gathered: a filtered scan
// reads rows scattered over the table and is bound by fetching them.
class ExactBatchScorer {
 public:
  ExactBatchScorer(Metric metric, std::span<const float> query, Nearest& hits)
      : metric_(metric),
        query_(query.data()),
        n_(query.size()),
        query_norm_(metric == Metric::Cosine
                        ? std::sqrt(distance::norm_squared(query.data(), query.size()))
                        : 0.0f),
        hits_(hits) {}

  // A vector of another length than the query's (a record whose vector
  // was lost on disk) has no distance and is left out.
  void add(std::uint32_t slot, std::span<const float> vector, float self_dot) {
    if (vector.size() != n_) return;
    const auto* bytes = reinterpret_cast<const char*>(vector.data());
    for (std::size_t line = 0; line < prefetch_lines_; ++line) __builtin_prefetch(bytes + 64 * line);
    slots_[count_] = slot;
    vectors_[count_] = vector.data();
    self_dots_[count_] = self_dot;
    if (++count_ == BUFFER) {
      score(0, GROUP);
      std::copy_n(slots_ + GROUP, BUFFER - GROUP, slots_);
      std::copy_n(vectors_ + GROUP, BUFFER - GROUP, vectors_);
      std::copy_n(self_dots_ + GROUP, BUFFER - GROUP, self_dots_);
      count_ = BUFFER - GROUP;
    }
  }

  // Scores what is left: a short group is padded with copies of its last
  // vector, one more eight-pair call instead of single kernels.
  void finish() {
    std::size_t first = 0;
    for (; first + GROUP <= count_; first += GROUP) score(first, GROUP);
    if (first < count_) {
      for (std::size_t j = count_; j < first + GROUP; ++j) vectors_[j] = vectors_[count_ - 1];
      score(first, count_ - first);
    }
    count_ = 0;
  }

 private:
  static constexpr std::size_t GROUP = 8;
  static constexpr std::size_t BUFFER = 2 * GROUP;

  void score(std::size_t first, std::size_t real) {
    float d[GROUP];
    const float* const* vectors = vectors_ + first;
    const std::uint32_t* slots = slots_ + first;
    switch (metric_) {
      case Metric::Cosine:
        distance::dot_product_x8(query_, vectors, n_, d);
        for (std::size_t j = 0; j < real; ++j) {
          hits_.offer({slots[j], distance::cosine_precomputed_from_dots(d[j], query_norm_,
                                                                        self_dots_[first + j])});
        }
        break;
      case Metric::InnerProduct:
        distance::dot_product_x8(query_, vectors, n_, d);
        for (std::size_t j = 0; j < real; ++j) hits_.offer({slots[j], -d[j]});
        break;
      case Metric::L2:
        distance::l2_distance_squared_x8(query_, vectors, n_, d);
        for (std::size_t j = 0; j < real; ++j) hits_.offer({slots[j], std::sqrt(d[j])});
        break;
    }
  }

  const Metric metric_;
  const float* const query_;
  const std::size_t n_;
  const float query_norm_;  // √(q·q), for Cosine
  Nearest& hits_;
  std::size_t count_ = 0;
  const std::size_t prefetch_lines_ = std::min<std::size_t>((n_ * sizeof(float) + 63) / 64, 8);
  std::uint32_t slots_[BUFFER];
  const float* vectors_[BUFFER];
  float self_dots_[BUFFER];
};

// n × factor rounded up, saturating: negative or NaN gives 0.
std::size_t oversampled(std::size_t k, float factor) {
  const float wanted = std::ceil(static_cast<float>(k) * factor);
  if (!(wanted > 0.0f)) return 0;
  if (wanted >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(wanted);
}

// Drops the results farther away than limit (and those with a NaN distance).
void keep_within(std::vector<SearchResult>& results, float limit) {
  std::erase_if(results, [limit](const SearchResult& r) { return !(r.distance <= limit); });
}

// A live record's search result at the given distance.
SearchResult result_of(const RecordView& record, float distance) {
  return {record.id, distance, HitMetadata(record.shared_metadata())};
}

// A live engine hit as a search result, built while the table is read for
// its liveness.
constexpr auto engine_hit_to_result = [](const hnsw::EngineSearchResult& hit, const RecordView& record) {
  return result_of(record, hit.distance);
};

bool is_finite_float(float x) {
  return (std::bit_cast<std::uint32_t>(x) & 0x7FFF'FFFFu) <= 0x7F7F'FFFFu;
}


// Filtered searches whose metadata-index answer holds at most this many
// live records score them all instead of walking the graph. Scanned in slot
// order through the sixteen-pair kernels, 50,000 rows of 100 floats cost
// about what a graph walk costs that must step around half the graph, and
// the scan misses nothing.
constexpr std::uint64_t EXACT_FILTER_SCAN_LIMIT = 50'000;

}  // namespace

void VectorStore::validate_search_query(std::span<const float> query, std::size_t k) const {
  if (k == 0) throw StoreError("Invalid search parameters: k=0. Requirement: k > 0");
  const std::uint32_t expected = records_.dimensions();
  if (query.size() != expected) {
    throw StoreError("Query dimension mismatch: expected " + std::to_string(expected) + ", got " +
                     std::to_string(query.size()));
  }
  for (float x : query) {
    if (!is_finite_float(x)) {
      throw StoreError("Query vector contains invalid values (NaN or Infinity)");
    }
  }
  if (!std::isfinite(distance::norm_squared(query.data(), query.size()))) {
    throw StoreError("Query vector components too large: the squared norm exceeds the float32 range");
  }
  if (distance_metric_ == Metric::Cosine &&
      distance::norm_squared(query.data(), query.size()) == 0.0f) {
    throw StoreError("Cannot search cosine index with zero vector query");
  }
}

std::vector<SlotHit> VectorStore::brute_force_search(std::span<const float> query,
                                                     std::size_t k) const {
  if (records_.len() == 0) return {};
  Nearest nearest(k, distance_of);
  ExactBatchScorer scorer(distance_metric_, query, nearest);
  records_.for_each_live_vector(
      [&](std::uint32_t slot, std::span<const float> vector, float self_dot) { scorer.add(slot, vector, self_dot); },
      [&] { scorer.finish(); });
  return nearest.take();
}

std::vector<SlotHit> VectorStore::brute_force_filtered(std::span<const float> query,
                                                       std::size_t k,
                                                       const MetadataFilter& filter,
                                                       const SlotBits* candidates) const {
  if (candidates != nullptr) {
    // The list lives in a buffer of this thread: nothing between filling it
    // and the end of the scan runs another search here.
    thread_local std::vector<std::uint32_t> slots;
    candidates->to_slots(slots);
    return scan_candidates(records_, distance_metric_, query, slots, k);
  }
  Nearest nearest(k, distance_of);
  ExactDistance(distance_metric_, query).with_kernel([&](auto kernel) {
    records_.for_each_live([&](std::uint32_t slot, const RecordView& record) {
      if (filter.matches(record.metadata ? *record.metadata : metadata::DEFAULT_METADATA)) {
        nearest.offer({slot, kernel(record.vector)});
      }
    });
  });
  return nearest.take();
}

std::vector<SearchResult> VectorStore::slots_to_search_results(
    const std::vector<SlotHit>& hits) const {
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  records_.for_each_live_of(
      hits.size(),
      [&](std::size_t i) {
        // No slot is numbered 2^32 − 1, so a wider one is never live.
        const std::size_t slot = hits[i].first;
        return slot < RecordStore::MAX_SLOTS ? static_cast<std::uint32_t>(slot)
                                             : std::uint32_t{0xFFFF'FFFFu};
      },
      [&](std::size_t i, const RecordView& record) {
        results.push_back(result_of(record, hits[i].second));
        return true;
      });
  return results;
}

void VectorStore::rescore_results(std::span<const float> query, std::size_t k,
                                  std::vector<SlotHit>& hits) const {
  ExactDistance(distance_metric_, query).with_kernel([&](auto kernel) {
    std::size_t kept = 0;
    for (const SlotHit& hit : hits) {
      const auto slot = static_cast<std::uint32_t>(hit.first);
      if (!records_.is_live(slot)) continue;
      std::optional<float> exact = records_.with_vector_by_slot(slot, kernel);
      if (exact) hits[kept++] = {hit.first, *exact};
    }
    hits.resize(kept);
  });
  sort_by_distance_and_cut(hits, k, distance_of);
}

std::vector<SlotHit> VectorStore::knn_search_ef(std::span<const float> query, std::size_t k,
                                                std::size_t ef) const {
  const std::shared_ptr<const PublishedSegmentView> view = published_view();
  return knn_search_in(view.get(), query, k, ef);
}

bool VectorStore::rescoring_searches() const {
  return rescore_.load(std::memory_order_relaxed) && is_quantized();
}

template <typename Hit, typename Make, typename Exhaustive>
std::vector<Hit> VectorStore::engine_live_hits(const PublishedSegmentView& view,
                                               std::span<const float> query, std::size_t n,
                                               std::size_t width, Make&& make,
                                               Exhaustive&& exhaustive) const {
  // Without tombstones the engine's n hits are the answer as they stand.
  // With them, the first request takes the walk's whole beam (width hits):
  // the same walk as for n, with room for the dead among them.
  const std::size_t fetch = records_.deleted_count() == 0 ? n : width;
  return first_live_hits<Hit>(
      records_, view.len(), n, fetch, width,
      [&](std::size_t count, std::size_t w) {
        try {
          return view.search(query, count, w);
        } catch (const HNSWError& e) {
          throw StoreError(std::string("Engine search failed: ") + e.what());
        }
      },
      std::forward<Make>(make), std::forward<Exhaustive>(exhaustive));
}

std::vector<SlotHit> VectorStore::knn_search_in(const PublishedSegmentView* view,
                                                std::span<const float> query, std::size_t k,
                                                std::size_t ef) const {
  validate_search_query(query, k);
  const bool rescoring = rescoring_searches();
  const std::size_t n =
      rescoring ? std::max(k, oversampled(k, oversample_.load(std::memory_order_relaxed))) : k;
  const std::size_t width = std::max(ef, n);

  std::vector<SlotHit> hits;
  if (view == nullptr) {
    if (records_.len() != 0) hits = brute_force_search(query, n);
  } else if (!view->is_empty()) {
    hits = engine_live_hits<SlotHit>(
        *view, query, n, width,
        [](const hnsw::EngineSearchResult& hit, const RecordView&) {
          return SlotHit{hit.slot, hit.distance};
        },
        [&] { return records_.len() != 0 ? brute_force_search(query, n) : std::vector<SlotHit>{}; });
  }
  if (rescoring) rescore_results(query, k, hits);
  return hits;
}

std::vector<SlotHit> VectorStore::knn_search_with_ef(std::span<const float> query, std::size_t k,
                                                     std::optional<std::size_t> ef) const {
  return knn_search_ef(query, k, std::max(ef.value_or(ef_search()), k));
}

std::vector<SearchResult> VectorStore::knn_search_with_filter_ef(
    std::span<const float> query, std::size_t k, const MetadataFilter& filter,
    std::optional<std::size_t> ef) const {
  validate_search_query(query, k);
  if (k <= ANY_ORDER_MAX_K && records_.deleted_count() == 0) {
    // A comparison on one field is answered as the index's lists of slots
    // put end to end, scored in that order: no set of slots is built and
    // listed again in slot order. The list lives in a buffer of this thread:
    // nothing between filling it and the end of the scan runs another search
    // here. A slot tombstoned meanwhile is dropped when hits become results.
    thread_local std::vector<std::uint32_t> slots;
    slots.clear();
    bool listed = false;
    {
      std::shared_lock lock(metadata_lock_);
      listed = filter.list_matching_slots(metadata_index_, slots, EXACT_FILTER_SCAN_LIMIT);
    }
    if (listed) {
      return slots_to_search_results(scan_candidates(records_, distance_metric_, query, slots, k));
    }
  }

  SlotBits candidates;
  bool indexed = false;
  {
    std::shared_lock lock(metadata_lock_);
    indexed = filter.add_matching_slots(metadata_index_, candidates, records_.slot_count());
  }
  const SlotBits* bitmap = indexed ? &candidates : nullptr;
  if (indexed) {
    // Tombstoned slots leave the candidate set once, here; a slot deleted
    // while the search runs is dropped when hits become results.
    if (records_.deleted_count() != 0) candidates.remove(records_.deleted_bitmap());
    // A small candidate set is answered exactly: scoring it costs less than
    // a graph walk that must step around every record the filter refuses,
    // and misses nothing.
    if (candidates.count() <= EXACT_FILTER_SCAN_LIMIT) {
      return slots_to_search_results(brute_force_filtered(query, k, filter, bitmap));
    }
  }
  const std::size_t width = std::max(ef.value_or(ef_search()), k);
  const std::shared_ptr<const PublishedSegmentView> view = published_view();
  if (!view || view->is_empty()) {
    return slots_to_search_results(brute_force_filtered(query, k, filter, bitmap));
  }
  hnsw::SlotFilter predicate;
  if (indexed) {
    predicate = [&candidates](std::uint32_t slot) { return candidates.contains(slot); };
  } else {
    predicate = [this, &filter](std::uint32_t slot) {
      return records_.live_metadata_matches(slot, [&](const JsonValue* metadata) {
        return filter.matches(metadata ? *metadata : metadata::DEFAULT_METADATA);
      });
    };
  }
  // The predicate refuses tombstoned slots inside the engine already, so the
  // engine's own widening finds the k live matches; this pass keeps the
  // answer live and exhaustive when the engine finds none.
  return first_live_hits<SearchResult>(
      records_, view->len(), k, k, width,
      [&](std::size_t count, std::size_t w) {
        try {
          return view->search_with_filter(query, count, w, predicate);
        } catch (const HNSWError& e) {
          throw StoreError(e);
        }
      },
      engine_hit_to_result,
      [&] { return slots_to_search_results(brute_force_filtered(query, k, filter, bitmap)); });
}

std::vector<SearchResult> VectorStore::search_with_options(std::span<const float> query,
                                                           std::size_t k,
                                                           const MetadataFilter* filter,
                                                           std::optional<std::size_t> ef,
                                                           std::optional<float> max_distance) const {
  if (filter == nullptr) {
    const std::shared_ptr<const PublishedSegmentView> view = published_view();
    return search_unfiltered_in(view.get(), query, k, ef, max_distance);
  }
  std::vector<SearchResult> results = knn_search_with_filter_ef(query, k, *filter, ef);
  if (max_distance) keep_within(results, *max_distance);
  return results;
}

std::vector<SearchResult> VectorStore::search_unfiltered_in(const PublishedSegmentView* view,
                                                            std::span<const float> query,
                                                            std::size_t k,
                                                            std::optional<std::size_t> ef,
                                                            std::optional<float> max_distance) const {
  const std::size_t width = std::max(ef.value_or(ef_search()), k);
  std::vector<SearchResult> results;
  if (view != nullptr && !view->is_empty() && !rescoring_searches()) {
    // The engine's hits become results in the pass that checks them live.
    validate_search_query(query, k);
    results = engine_live_hits<SearchResult>(*view, query, k, width, engine_hit_to_result, [&] {
      return records_.len() != 0 ? slots_to_search_results(brute_force_search(query, k))
                                 : std::vector<SearchResult>{};
    });
  } else {
    results = slots_to_search_results(knn_search_in(view, query, k, width));
  }
  if (results.empty() && records_.len() != 0) {
    results = slots_to_search_results(brute_force_search(query, k));
  }
  if (max_distance) keep_within(results, *max_distance);
  return results;
}

std::vector<BatchSearchOutcome> VectorStore::search_batch_with_filter(
    std::span<const std::vector<float>> queries, std::size_t k, const MetadataFilter* filter,
    std::optional<std::size_t> ef, std::optional<float> max_distance) const {
  BatchSearch batch(*this, queries, k, filter, ef, max_distance);
  // One task per thread of the pool, each taking queries one at a time: the
  // pool is fanned out once, and a descheduled worker holds up no query but
  // the one it searches.
  const auto threads =
      static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  tbb::parallel_for(
      std::size_t{0}, std::min(threads, queries.size()), [&](std::size_t) { batch.work(); },
      tbb::simple_partitioner());
  return batch.take_outcomes();
}

VectorStore::BatchSearch::BatchSearch(const VectorStore& store,
                                      std::span<const std::vector<float>> queries, std::size_t k,
                                      const MetadataFilter* filter, std::optional<std::size_t> ef,
                                      std::optional<float> max_distance)
    : BatchSearch(store, std::vector<std::span<const float>>(queries.begin(), queries.end()), k,
                  filter, ef, max_distance) {}

VectorStore::BatchSearch::BatchSearch(const VectorStore& store,
                                      std::span<const std::span<const float>> queries,
                                      std::size_t k, const MetadataFilter* filter,
                                      std::optional<std::size_t> ef,
                                      std::optional<float> max_distance)
    : store_(store),
      queries_(queries.begin(), queries.end()),
      k_(k),
      filter_(filter),
      ef_(ef),
      max_distance_(max_distance),
      view_(filter == nullptr && !queries.empty() ? store.published_view() : nullptr),
      outcomes_(queries.size()),
      order_(std::make_unique<std::atomic<std::size_t>[]>(queries.size())) {
  for (std::size_t i = 0; i < queries.size(); ++i) order_[i].store(0, std::memory_order_relaxed);
}

void VectorStore::BatchSearch::work() {
  while (work_one()) {
  }
}

bool VectorStore::BatchSearch::work_one() {
  const std::size_t n = outcomes_.size();
  if (next_.load(std::memory_order_relaxed) >= n) return false;
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= n) return false;
  BatchSearchOutcome& outcome = outcomes_[i].outcome;
  const PoolOnlyScans pool_only;
  try {
    outcome = filter_ == nullptr
                  ? store_.search_unfiltered_in(view_.get(), queries_[i], k_, ef_, max_distance_)
                  : store_.search_with_options(queries_[i], k_, filter_, ef_, max_distance_);
  } catch (const StoreError& e) {
    outcome = e;
  } catch (const std::exception& e) {
    outcome = StoreError(e);
  }
  const std::size_t position = finished_.fetch_add(1, std::memory_order_acq_rel);
  // Every query is taken and searched once this is the last to finish, so
  // nobody reads the view any more.
  if (position + 1 == n) view_.reset();
  order_[position].store(i + 1, std::memory_order_release);
  order_[position].notify_all();
  return true;
}

std::vector<BatchSearchOutcome> VectorStore::BatchSearch::take_outcomes() {
  std::vector<BatchSearchOutcome> outcomes;
  outcomes.reserve(outcomes_.size());
  for (OutcomeSlot& slot : outcomes_) outcomes.push_back(std::move(slot.outcome));
  return outcomes;
}

void VectorStore::BatchSearch::wait_finished(std::size_t position) const {
  order_[position].wait(0, std::memory_order_acquire);
}

}  // namespace ruvonex::vector::store
