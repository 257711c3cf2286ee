/*
 * Answers a hybrid query by one of two routes that end in the same weighted rank fusion. The two
 * public searches differ in the callbacks they hand to run_hybrid, which commits pending text,
 * checks the query and then looks for a published engine view. With a view, the settings are
 * packed into HybridParams and a QueryPlanner does the work under the index locks. Without one,
 * fetch_hybrid_candidates gathers both rankings through the store's own searches, and the fuse
 * callback merges them and looks up metadata. Candidate counts are multiplied with saturation, so
 * a huge k means "as many as there are" and does not wrap to a small number.
 */
#include "src/text/search/hybrid_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "src/distance/distance.h"
#include "src/text/search/hybrid_filter.h"
#include "src/text/search/hybrid_params.h"
#include "src/text/search/query_planner.h"
#include "src/vector/error/store_error.h"

namespace ruvonex::text::search {

using vector::store::RecordStore;
using vector::store::VectorStore;
using vector::hnsw::segment_manager::PublishedSegmentView;
using vector::store::MetadataFilter;
using vector::store::SearchResult;
using vector::store::SlotHit;
using vector::error::StoreError;
using vector::hnsw::VectorEngineView;
namespace metadata = vector::metadata;
namespace {

constexpr const char* TEXT_SEARCH_NOT_ENABLED = "Text search not enabled. Call enable_text_search() first.";

// Compares by division before multiplying, because the product itself could wrap: with a 64-bit
// size_t, k = 2^62 and factor 4 would give 0, whereas here it yields the maximum. The factor must
// not be zero.
std::size_t saturating_candidates(std::uint64_t k, std::uint64_t factor) {
  const std::uint64_t max = std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(k > max / factor ? max : k * factor);
}

// Resolves the optional arguments for the planner route. ef is left absent, so the planner derives
// the search width itself: k 3 without a filter gives 6 candidates and a width of 12.
HybridParams params_of(const MetadataFilter* filter, std::optional<float> alpha, std::optional<std::uint64_t> rrf_k) {
  HybridParams params;
  params.alpha = alpha.value_or(DEFAULT_HYBRID_ALPHA);
  // with_rrf_k works on an rvalue and returns a new object by value, so this assigns from a
  // temporary and is no self-move.
  params = std::move(params).with_rrf_k(rrf_k.value_or(DEFAULT_RRF_K));
  // A null pointer leaves the optional empty, which the planner reads as no filter. Otherwise the
  // filter is copied, and the params do not depend on the caller's pointer.
  if (filter != nullptr) params = std::move(params).with_filter(*filter);
  return params;
}

// Runs the planner with the text index lock and then the metadata index
// lock held shared, as the planner's callers must; op gets the planner.
template <typename Op>
decltype(auto) with_planner(const VectorStore& store, const VectorEngineView& view, Op&& op) {
  // The text index is entered outside and the metadata index inside; keep this order. The planner
  // is a local of the inner callback, so op must finish with it before returning and must not hand
  // back a reference into it. The engine pointer may be null, which the planner reports as an
  // error when it fetches candidates.
  return store.read_text_index([&](const types::TextEngine* engine) -> decltype(auto) {
    return store.read_metadata_index([&](const metadata::MetadataIndex& metadata) -> decltype(auto) {
      const QueryPlanner query_planner{store.records(), view, engine, &metadata};
      return std::forward<Op>(op)(query_planner);
    });
  });
}

// The steps both hybrid operations share. The pending text is committed
// first, so that the text side sees it. Without a published view the
// candidates come from the store's own searches and `fuse` fuses them (with
// the defaulted rrf_k and alpha) and attaches metadata; otherwise `plan`
// runs the planner under the text index and metadata index locks.
template <typename Fuse, typename Plan>
auto run_hybrid(VectorStore& store, std::span<const float> query_vector, std::string_view query_text, std::uint64_t k,
                const MetadataFilter* filter, std::optional<float> alpha, std::optional<std::uint64_t> rrf_k,
                Fuse&& fuse, Plan&& plan) {
  // The commit precedes validation, so a query that is then refused has still committed the
  // pending text.
  store.commit_text();
  validate_hybrid_search_preconditions(store, query_vector);
  // The shared pointer is held until the function returns, which keeps the view alive while the
  // planner refers to it.
  const std::shared_ptr<const PublishedSegmentView> view = store.published_view();
  if (!view) {
    // The return type is deduced from both return statements, so fuse and plan must return exactly
    // the same type.
    return fuse(fetch_hybrid_candidates(store, query_vector, query_text, k, filter), rrf_k.value_or(DEFAULT_RRF_K),
                alpha.value_or(DEFAULT_HYBRID_ALPHA));
  }
  const HybridParams params = params_of(filter, alpha, rrf_k);
  return with_planner(store, *view, [&](const QueryPlanner& query_planner) { return plan(query_planner, params); });
}

}  // namespace

void validate_hybrid_search_preconditions(const VectorStore& store, std::span<const float> query_vector) {
  const std::uint32_t dimensions = store.dimensions();
  // A store whose dimension is still 0 lets an empty query through this check and refuses longer
  // ones.
  if (query_vector.size() != dimensions) {
    throw StoreError("Query vector dimension " + std::to_string(query_vector.size()) +
                     " does not match store dimension " + std::to_string(dimensions));
  }
  if (!store.has_text_search()) throw StoreError(TEXT_SEARCH_NOT_ENABLED);
  // NaN and infinity are the engine's to refuse; a finite vector whose
  // squared norm overflows would rank by NaN distances.
  const bool finite = std::all_of(query_vector.begin(), query_vector.end(), [](float x) { return std::isfinite(x); });
  // One component of 2e19 is enough to fail here: its square, 4e38, is above the float32 maximum
  // of about 3.4e38.
  if (finite && !std::isfinite(distance::norm_squared(query_vector.data(), query_vector.size()))) {
    throw StoreError("Query vector components too large: the squared norm exceeds the float32 range");
  }
}

std::vector<text::VectorCandidate> convert_knn_results_to_id_scores(const RecordStore& records,
                                                                    const std::vector<SlotHit>& hits) {
  std::vector<text::VectorCandidate> candidates;
  candidates.reserve(hits.size());
  for (const auto& [slot, distance] : hits) {
    // Casting a wider slot to 32 bits would silently name another record; 2^32 would become slot
    // 0.
    if (slot > std::numeric_limits<std::uint32_t>::max()) continue;
    // Dropping a hit closes the gap, so the hits behind it move up a place in the ranking that is
    // fused.
    if (auto fields = records.get_result_fields_by_slot(static_cast<std::uint32_t>(slot))) {
      candidates.emplace_back(std::move(fields->first), distance);
    }
  }
  return candidates;
}

HybridCandidates fetch_hybrid_candidates(const VectorStore& store, std::span<const float> query_vector,
                                         std::string_view query_text, std::uint64_t k, const MetadataFilter* filter) {
  HybridCandidates candidates;
  if (k == 0) return candidates;  // the callers refuse it; nothing to rank
  // For k 5 this asks for 10 candidates, or 20 with a filter. The text hits are filtered after
  // their search has cut the list, so the larger number leaves room for up to 15 rejected hits
  // before fewer than 5 remain.
  const std::size_t fetch_k = saturating_candidates(k, filter != nullptr ? 4 : 2);
  // No side can return more than the store holds; asking for fewer keeps
  // every buffer within the data.
  const std::size_t vector_k = std::min<std::size_t>(fetch_k, store.records().slot_count());
  // With no slots the vector search is skipped, but the text search below still runs and can still
  // report a bad query.
  if (vector_k > 0) {
    if (filter != nullptr) {
      // These hits already carry ids, so no slot lookup is needed. Their metadata is not kept
      // here; it is looked up again by id after the fusion.
      std::vector<SearchResult> hits = store.knn_search_with_filter_ef(query_vector, vector_k, *filter, std::nullopt);
      candidates.vector.reserve(hits.size());
      for (SearchResult& hit : hits) {
        candidates.vector.emplace_back(std::move(hit.id), hit.distance);
      }
    } else {
      candidates.vector = convert_knn_results_to_id_scores(
          store.records(), store.knn_search_with_ef(query_vector, vector_k, std::nullopt));
    }
  }
  std::vector<types::TextSearchResult> text_hits = store.search_text(query_text, fetch_k);
  if (filter != nullptr) {
    text_hits = filter_text_results_by_metadata(store.records(), std::move(text_hits), *filter);
  }
  candidates.text.reserve(text_hits.size());
  for (auto& hit : text_hits) candidates.text.emplace_back(std::move(hit.id), hit.score);
  return candidates;
}

// The callbacks capture by reference, which is sound because run_hybrid calls them before it
// returns. With the defaults, an id ranked second by vector and first by text scores 0.5/62 +
// 0.5/61, about 0.0163.
std::vector<SearchResult> search_hybrid(VectorStore& store, std::span<const float> query_vector,
                                        std::string_view query_text, std::uint64_t k, const MetadataFilter* filter,
                                        std::optional<float> alpha, std::optional<std::uint64_t> rrf_k) {
  return run_hybrid(
      store, query_vector, query_text, k, filter, alpha, rrf_k,
      [&](HybridCandidates candidates, std::uint64_t rank_constant, float weight) {
        return attach_metadata(store.records(),
                               text::weighted_reciprocal_rank_fusion(
                                   std::move(candidates.vector), std::move(candidates.text), k, rank_constant, weight));
      },
      [&](const QueryPlanner& query_planner, const HybridParams& params) {
        return query_planner.search_hybrid(query_vector, query_text, k, params);
      });
}

// Shares run_hybrid with search_hybrid; the fusion variant used on either route keeps the score of
// each side next to the fused one.
std::vector<std::pair<text::HybridResult, types::JsonValue>> search_hybrid_with_subscores(
    VectorStore& store, std::span<const float> query_vector, std::string_view query_text, std::uint64_t k,
    const MetadataFilter* filter, std::optional<float> alpha, std::optional<std::uint64_t> rrf_k) {
  return run_hybrid(
      store, query_vector, query_text, k, filter, alpha, rrf_k,
      [&](HybridCandidates candidates, std::uint64_t rank_constant, float weight) {
        return attach_metadata_to_hybrid_results(
            store.records(), text::weighted_reciprocal_rank_fusion_with_subscores(
                                 std::move(candidates.vector), std::move(candidates.text), k, rank_constant, weight));
      },
      [&](const QueryPlanner& query_planner, const HybridParams& params) {
        return query_planner.search_hybrid_with_subscores(query_vector, query_text, k, params);
      });
}

}  // namespace ruvonex::text::search
