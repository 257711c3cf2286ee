// QueryPlanner: one hybrid search over a store's parts. It fetches the
// vector and the text candidates (restricted by the metadata filter when
// one is given), fuses the two rankings by weighted reciprocal rank fusion
// and attaches each result's metadata.
//
// The planner borrows everything for one request; the caller holds the text
// index and metadata index locks (shared) for as long as it runs. Each side
// is asked for 2k candidates, 4k with a filter, and the vector side yields
// that many live ones where the engine holds them (ranks count live records
// only); the vector search width is the parameters' ef, else twice that.
// These products saturate, and the vector side never asks for more than the
// engine holds, so a huge k allocates nothing beyond the data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/text/rank_fusion.h"
#include "src/text/search/hybrid_params.h"
#include "src/types/json_value.h"
#include "src/types/text_engine.h"
#include "src/vector/hnsw/engine_view.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::text::search {

struct QueryPlanner {
  const vector::store::RecordStore& records;
  const vector::hnsw::VectorEngineView& vector_engine;
  const types::TextEngine* text_engine;                   // null: the store has no text index
  const vector::metadata::MetadataIndex* metadata_index;  // null: filters are decided record by record

  // At most k results, best first; `distance` carries the fused score
  // (higher is better) and metadata is an empty object where the id has no
  // live record or no metadata. Throws StoreError "Text search not enabled"
  // without a text engine, and the errors of either search unchanged.
  std::vector<vector::store::SearchResult> search_hybrid(std::span<const float> query, std::string_view query_text,
                                                         std::uint64_t k, const HybridParams& params) const;
  // The same, with each id's BM25 score and vector distance.
  std::vector<std::pair<text::HybridResult, types::JsonValue>> search_hybrid_with_subscores(
      std::span<const float> query, std::string_view query_text, std::uint64_t k, const HybridParams& params) const;

 private:
  struct Candidates {
    std::vector<text::VectorCandidate> vector;
    std::vector<text::TextCandidate> text;
  };
  // The first n live hits of an unfiltered engine search, nearest first:
  // tombstoned slots the engine still holds take no place among them.
  std::vector<vector::hnsw::EngineSearchResult> first_live_vector_hits(std::span<const float> query, std::size_t n,
                                                                       std::size_t width) const;
  Candidates fetch_candidates(std::span<const float> query, std::string_view query_text, std::uint64_t k,
                              const HybridParams& params) const;
};

// Vector hits as (id, distance) candidates in their order; a slot that is
// empty, out of range or deleted yields none, so ranks count live records
// only.
std::vector<text::VectorCandidate> convert_slot_hits_to_candidates(
    const vector::store::RecordStore& records, const std::vector<vector::hnsw::EngineSearchResult>& hits);

// Each fused entry with a copy of its live record's metadata (an empty
// object when there is none), in the fusion's order.
std::vector<vector::store::SearchResult> attach_metadata(const vector::store::RecordStore& records,
                                                         std::vector<text::FusedPair> fused);
std::vector<std::pair<text::HybridResult, types::JsonValue>> attach_metadata_to_hybrid_results(
    const vector::store::RecordStore& records, std::vector<text::HybridResult> fused);

}  // namespace ruvonex::text::search
