// HybridParams: the per-request settings of a hybrid search as the query
// planner reads them. The store fills in the defaults (alpha 0.5, rrf_k 60)
// before it builds them; the planner applies none.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "src/types/fusion_defaults.h"
#include "src/vector/store/filter.h"

namespace ruvonex::text::search {

inline constexpr float DEFAULT_HYBRID_ALPHA = 0.5f;
using types::DEFAULT_RRF_K;

struct HybridParams {
  float alpha = DEFAULT_HYBRID_ALPHA;   // weight of the vector ranking; the text ranking gets 1 − alpha
  std::uint64_t rrf_k = DEFAULT_RRF_K;  // rank constant of the fusion
  std::optional<vector::store::MetadataFilter> filter;  // owned copy of the request's filter
  bool subscores = false;                               // carried along; the caller picks the planner operation
  std::optional<std::uint64_t> ef;                      // vector search width; absent: twice the candidate count

  // The same settings with one field replaced.
  HybridParams with_rrf_k(std::uint64_t value) && {
    rrf_k = value;
    return std::move(*this);
  }
  HybridParams with_filter(vector::store::MetadataFilter value) && {
    filter = std::move(value);
    return std::move(*this);
  }
};

}  // namespace ruvonex::text::search
