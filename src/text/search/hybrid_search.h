// Hybrid search of a store: a k-nearest-neighbour search over its vectors
// and a BM25 search over its text index, optionally restricted by a
// metadata filter, fused by weighted reciprocal rank fusion (alpha weighs
// the vector ranking, 1 − alpha the text ranking; defaults 0.5 and rrf_k
// 60).
//
// Text search sees committed text only, so both searches first commit the
// text queued since the last commit (VectorStore::commit_text, which holds
// the store-wide write lock shared meanwhile): they see every text written
// before. A commit is a write, so the caller serialises these searches with
// the store's other writes, as for any write but a single insert (the
// database object holds its lock exclusive around them). After the commit
// they hold the text index lock and then the metadata index lock (both
// shared) while the query planner runs. A record without metadata never
// passes a filter, on either side.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/text/rank_fusion.h"
#include "src/types/json_value.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::text::search {

// At most k results, best first; `distance` carries the fused score
// (higher is better) and metadata is an empty object where the id has no
// live record or no metadata. Throws StoreError "Query vector dimension {}
// does not match store dimension {}" (checked first), "Text search not
// enabled. Call enable_text_search() first.", and the errors of either
// search unchanged (e.g. "Invalid query: ..."); a failed commit throws its
// error before anything is checked or searched.
std::vector<vector::store::SearchResult> search_hybrid(vector::store::VectorStore& store,
                                                       std::span<const float> query_vector, std::string_view query_text,
                                                       std::uint64_t k, const vector::store::MetadataFilter* filter,
                                                       std::optional<float> alpha, std::optional<std::uint64_t> rrf_k);

// The same, with each id's BM25 score and vector distance (absent where
// that side did not find the id).
std::vector<std::pair<text::HybridResult, types::JsonValue>> search_hybrid_with_subscores(
    vector::store::VectorStore& store, std::span<const float> query_vector, std::string_view query_text,
    std::uint64_t k, const vector::store::MetadataFilter* filter, std::optional<float> alpha,
    std::optional<std::uint64_t> rrf_k);

// Throws the dimension error, then the not-enabled error, as above.
void validate_hybrid_search_preconditions(const vector::store::VectorStore& store, std::span<const float> query_vector);

struct HybridCandidates {
  std::vector<text::VectorCandidate> vector;  // nearest first
  std::vector<text::TextCandidate> text;      // best first
};

// The candidates of a store that has no published engine view, through
// its ordinary k-nearest-neighbour and text searches: 2k from each side,
// 4k with a filter (which then applies to both).
HybridCandidates fetch_hybrid_candidates(const vector::store::VectorStore& store, std::span<const float> query_vector,
                                         std::string_view query_text, std::uint64_t k,
                                         const vector::store::MetadataFilter* filter);

// (slot, distance) hits as (id, distance) candidates in their order; a
// slot that is empty, out of range or deleted yields none.
std::vector<text::VectorCandidate> convert_knn_results_to_id_scores(const vector::store::RecordStore& records,
                                                                    const std::vector<vector::store::SlotHit>& hits);

}  // namespace ruvonex::text::search
