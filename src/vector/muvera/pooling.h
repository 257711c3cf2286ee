// Token pooling by k-means: a document's n tokens are reduced to at most
// ⌈n / pool_factor⌉ cluster means before they are encoded and stored.
//
// Deterministic: every sum is single precision in index order (plain loops,
// not the dispatched distance kernels), so a document always pools the same.
// All tokens have the same length; pool_tokens throws StoreError "Token {} has
// dimension {} but expected {}" when they do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/vector/muvera/tokens.h"

namespace ruvonex::vector::muvera::pooling {

// Copies of the tokens when pool_factor is 0, there is at most one token or
// ⌈n / pool_factor⌉ ≥ n; otherwise the means of the k-means clusters, in the
// order in which their initial centroids were chosen.
std::vector<std::vector<float>> pool_tokens(std::span<const TokenView> tokens,
                                            std::uint8_t pool_factor);

// k initial centroids: the token of largest norm, then each time the token
// farthest from all chosen ones (ties go to the last index). Throws StoreError
// when there is no token or k is 0.
std::vector<std::vector<float>> kmeans_farthest_first_init(std::span<const TokenView> tokens,
                                                           std::size_t k);

// One cluster number per token after at most 10 Lloyd passes; clusters that
// ended empty are dropped and the rest renumbered 0, 1, … in their order.
std::vector<std::size_t> kmeans_clustering(std::span<const TokenView> tokens, std::size_t k);

// The element-wise mean of each cluster's tokens, cluster 0 first. Every
// cluster number up to the largest must have a member, and there is one
// number per token; StoreError otherwise.
std::vector<std::vector<float>> mean_pool_clusters(std::span<const TokenView> tokens,
                                                   std::span<const std::size_t> assignment);

}  // namespace ruvonex::vector::muvera::pooling
