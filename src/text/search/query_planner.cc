/*
 * Plans and runs both halves of a hybrid query against one engine view and one text engine, then
 * fuses them. Both search methods go through fetch_candidates, which sizes the requests, runs the
 * vector search with a filter or with a check for live records, turns slots into ids and runs the
 * text search. The two rankings are then fused down to k, and metadata is looked up by id for the
 * survivors. The planner takes no locks here, so its callers must hold the index locks for the
 * whole call. The attach functions are free functions because the route without a view uses them
 * too.
 */
#include "src/text/search/query_planner.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "src/text/search/hybrid_filter.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/live_hits.h"

namespace ruvonex::text::search {

using vector::store::RecordStore;
using vector::store::SearchResult;
using vector::error::StoreError;
using vector::hnsw::EngineSearchResult;
namespace {

// Stays in 64 bits and leaves narrowing to to_size, so chained products such as k × 4 × 2 stick at
// the maximum and do not wrap.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t factor) {
  return a > std::numeric_limits<std::uint64_t>::max() / factor ? std::numeric_limits<std::uint64_t>::max()
                                                                : a * factor;
}

std::size_t to_size(std::uint64_t value) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

// An id without a slot, a slot that yields no fields and a record without metadata all end in the
// empty object. A text hit whose record has been deleted therefore still produces a result.
types::JsonValue metadata_of(const RecordStore& records, std::string_view id) {
  if (const auto slot = records.get_slot(id)) {
    if (auto fields = records.get_result_fields_by_slot(*slot); fields && fields->second) {
      return std::move(*fields->second);
    }
  }
  return types::JsonValue::empty_object();
}

}  // namespace

std::vector<text::VectorCandidate> convert_slot_hits_to_candidates(const RecordStore& records,
                                                                   const std::vector<EngineSearchResult>& hits) {
  std::vector<text::VectorCandidate> candidates;
  candidates.reserve(hits.size());
  for (const EngineSearchResult& hit : hits) {
    // A slot that yields no fields is skipped and the order of the rest is kept, so the result may
    // be shorter than the hits.
    if (auto fields = records.get_result_fields_by_slot(hit.slot)) {
      candidates.emplace_back(std::move(fields->first), hit.distance);
    }
  }
  return candidates;
}

// Expects width to be at least n and at most the engine's length, as fetch_candidates arranges.
// For n 6 and width 12, the first request asks for 6 hits when nothing is deleted and 12
// otherwise.
std::vector<EngineSearchResult> QueryPlanner::first_live_vector_hits(std::span<const float> query, std::size_t n,
                                                                     std::size_t width) const {
  const std::size_t engine_len = vector_engine.len();
  // Without tombstones the engine's n hits are live as they stand; with
  // them, the first request takes the whole beam, leaving room for the dead.
  const std::size_t fetch = records.deleted_count() == 0 ? n : width;
  return first_live_hits<EngineSearchResult>(
      records, engine_len, n, fetch, width,
      [&](std::size_t count, std::size_t w) { return vector_engine.search(query, count, w); },
      [&] {
        // Every node the engine holds, nearest first: the first n live ones
        // are the exhaustive answer.
        std::vector<EngineSearchResult> all = vector_engine.search(query, engine_len, engine_len);
        // Dead hits must go before the cut to n. With n 2 and the hits dead, a, b, this order
        // returns a and b; cutting first would leave a alone.
        std::erase_if(all, [&](const EngineSearchResult& hit) { return !records.is_live(hit.slot); });
        if (all.size() > n) all.resize(n);
        return all;
      });
}

QueryPlanner::Candidates QueryPlanner::fetch_candidates(std::span<const float> query, std::string_view query_text,
                                                        std::uint64_t k, const HybridParams& params) const {
  // Tested before k, so a missing text index is an error even when k is 0.
  if (text_engine == nullptr) throw StoreError("Text search not enabled");
  Candidates candidates;
  if (k == 0) return candidates;  // the callers refuse it; nothing to rank
  const std::uint64_t fetch_k = saturating_mul(k, params.filter ? 4 : 2);
  // An ef given by the caller wins. Otherwise the width is twice the fetch count: k 3 gives 6 and
  // 12, or 12 and 24 with a filter.
  const std::uint64_t ef = params.ef ? *params.ef : saturating_mul(fetch_k, 2);

  // More candidates than the engine holds cannot come back; asking for
  // fewer keeps the engine's buffers within the data.
  const std::size_t engine_len = vector_engine.len();
  const std::size_t vector_k = std::min(to_size(fetch_k), engine_len);
  if (vector_k > 0) {
    // The width is capped at the engine's size but never falls below vector_k, so a small ef
    // cannot starve the request: ef 5 with vector_k 6 becomes 6. For k 3 with a filter on an
    // engine of 10 nodes, both values end at 10.
    const std::size_t width = std::max(std::min(to_size(ef), engine_len), vector_k);
    std::vector<EngineSearchResult> hits;
    if (params.filter) {
      // The filter refuses tombstoned slots inside the engine.
      hits = vector_engine.search_with_filter(query, vector_k, width,
                                              hybrid_slot_filter(records, metadata_index, *params.filter));
    } else {
      hits = first_live_vector_hits(query, vector_k, width);
    }
    candidates.vector = convert_slot_hits_to_candidates(records, hits);
  }

  // This count is not capped by the engine's length, because the text index may hold documents for
  // which no live record exists.
  std::vector<types::TextSearchResult> text_hits = text_engine->search(query_text, to_size(fetch_k));
  if (params.filter) {
    // Filtering happens after the text engine has cut its list, so fewer than fetch_k hits may
    // remain.
    text_hits = filter_text_results_by_metadata(records, std::move(text_hits), *params.filter);
  }
  candidates.text.reserve(text_hits.size());
  for (auto& hit : text_hits) candidates.text.emplace_back(std::move(hit.id), hit.score);
  return candidates;
}

std::vector<SearchResult> QueryPlanner::search_hybrid(std::span<const float> query, std::string_view query_text,
                                                      std::uint64_t k, const HybridParams& params) const {
  Candidates candidates = fetch_candidates(query, query_text, k, params);
  // Metadata is attached after the fusion has cut the list to k, which spares lookups for
  // candidates that do not make it.
  return attach_metadata(
      records, text::weighted_reciprocal_rank_fusion(std::move(candidates.vector), std::move(candidates.text), k,
                                                     params.rrf_k, params.alpha));
}

std::vector<std::pair<text::HybridResult, types::JsonValue>> QueryPlanner::search_hybrid_with_subscores(
    std::span<const float> query, std::string_view query_text, std::uint64_t k, const HybridParams& params) const {
  Candidates candidates = fetch_candidates(query, query_text, k, params);
  return attach_metadata_to_hybrid_results(
      records, text::weighted_reciprocal_rank_fusion_with_subscores(
                   std::move(candidates.vector), std::move(candidates.text), k, params.rrf_k, params.alpha));
}

std::vector<SearchResult> attach_metadata(const RecordStore& records, std::vector<text::FusedPair> fused) {
  std::vector<SearchResult> results;
  results.reserve(fused.size());
  for (auto& [id, score] : fused) {
    // The lookup needs the id, so it must come before the id is moved into the result. Written
    // inside the braces after the move, it could see an emptied string.
    types::JsonValue metadata = metadata_of(records, id);
    results.push_back(SearchResult{std::move(id), score, std::move(metadata)});
  }
  return results;
}

std::vector<std::pair<text::HybridResult, types::JsonValue>> attach_metadata_to_hybrid_results(
    const RecordStore& records, std::vector<text::HybridResult> fused) {
  std::vector<std::pair<text::HybridResult, types::JsonValue>> results;
  results.reserve(fused.size());
  for (auto& result : fused) {
    // Reads result.id while the result is still intact; the next statement moves the whole of it
    // into the pair.
    types::JsonValue metadata = metadata_of(records, result.id);
    results.emplace_back(std::move(result), std::move(metadata));
  }
  return results;
}

}  // namespace ruvonex::text::search
