#include "src/vector/muvera/pooling.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::muvera::pooling {
namespace {

using Tokens = std::vector<std::vector<float>>;

Tokens pool(const Tokens& tokens, std::uint8_t factor) {
  return pool_tokens(token_views(tokens), factor);
}

TEST(PoolTokensTest, KeepsTokensWhenNothingToPool) {
  const Tokens three = {{1, 2}, {3, 4}, {5, 6}};
  EXPECT_EQ(pool({{7, 8}}, 4), (Tokens{{7, 8}}));
  EXPECT_EQ(pool(three, 0), three);
  EXPECT_EQ(pool(three, 1), three);
}

TEST(PoolTokensTest, MergesTokensIntoClusterMeans) {
  EXPECT_EQ(pool({{1, 2}, {3, 6}}, 2), (Tokens{{2, 4}}));
  // Identical tokens form one cluster: one mean.
  EXPECT_EQ(pool(Tokens(5, {0.5f, -1.0f}), 2), (Tokens{{0.5f, -1.0f}}));
  // Two clear groups; the group of the largest-norm token is chosen first.
  const Tokens groups = {{0, 0}, {10, 10}, {0, 1}, {10, 11}};
  EXPECT_EQ(pool(groups, 2), (Tokens{{10, 10.5f}, {0, 0.5f}}));
}

TEST(PoolTokensTest, PooledCountIsAtMostTargetClusters) {
  Tokens tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back({float(i % 7), float(i % 13), float(i % 3)});
  const Tokens pooled = pool(tokens, 4);
  EXPECT_GE(pooled.size(), 1u);
  EXPECT_LE(pooled.size(), 25u);
  EXPECT_LE(pool({{1, 0}, {0, 1}, {5, 5}}, 2).size(), 2u);
}

TEST(FarthestFirstTest, TiesGoToTheLastIndex) {
  const Tokens tokens = {{1, 0}, {0, 1}, {-1, 0}};  // equal norms
  const auto centroids = kmeans_farthest_first_init(token_views(tokens), 2);
  ASSERT_EQ(centroids.size(), 2u);
  EXPECT_EQ(centroids[0], (std::vector<float>{-1, 0}));
  EXPECT_EQ(centroids[1], (std::vector<float>{1, 0}));
  // When every token is a chosen centroid, the last index is chosen again.
  const Tokens same = {{2, 2}, {2, 2}};
  const auto repeated = kmeans_farthest_first_init(token_views(same), 3);
  EXPECT_EQ(repeated, (Tokens{{2, 2}, {2, 2}, {2, 2}}));
}

TEST(KmeansTest, EmptyClustersAreDroppedAndRenumbered) {
  // Three identical tokens and k = 2: the second centroid repeats the first,
  // attracts nothing, and cluster numbers stay dense.
  const Tokens tokens(3, {1, 1});
  EXPECT_EQ(kmeans_clustering(token_views(tokens), 2), (std::vector<std::size_t>{0, 0, 0}));
}

TEST(PoolTokensTest, RefusesBadInput) {
  EXPECT_THROW(pool({{1, 2}, {3}}, 2), error::StoreError);
  EXPECT_THROW(kmeans_farthest_first_init({}, 1), error::StoreError);
  const Tokens tokens = {{1, 2}};
  const std::vector<std::size_t> gap = {1};  // cluster 0 has no member
  EXPECT_THROW(mean_pool_clusters(token_views(tokens), gap), error::StoreError);
  const std::vector<std::size_t> short_list = {};
  EXPECT_THROW(mean_pool_clusters(token_views(tokens), short_list), error::StoreError);
}

}  // namespace
}  // namespace ruvonex::vector::muvera::pooling
