/*
 * Reduces a list of token vectors to fewer mean vectors with k-means. pool_tokens checks the
 * dimensions, derives the cluster count and either copies the tokens or runs kmeans_clustering,
 * whose starting centroids come from kmeans_farthest_first_init. Only the assignment leaves the
 * clustering; mean_pool_clusters computes the final means from it afresh. The dimension check is
 * made in pool_tokens alone, so the other functions rely on tokens of equal length.
 */
#include "src/vector/muvera/pooling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::muvera::pooling {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr int MAX_PASSES = 10;

float squared_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  return sum;
}

float squared_distance(std::span<const float> a, std::span<const float> b) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < a.size(); ++j) {
    const float d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

float dot(std::span<const float> a, std::span<const float> b) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * b[j];
  return sum;
}

// Index of the largest value; a later value replaces the current best unless
// the best is strictly greater, so ties (and NaN comparisons) go to the later
// index. 0 for an empty list.
std::size_t last_argmax(std::span<const float> values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[best] > values[i])) best = i;
  }
  return best;
}

std::vector<float> copy(TokenView token) { return {token.begin(), token.end()}; }

// v × (1 / count), the reciprocal taken once in single precision.
void scale_by_reciprocal(std::vector<float>& v, std::size_t count) {
  const float reciprocal = 1.0f / static_cast<float>(count);
  for (float& x : v) x *= reciprocal;
}

}  // namespace

std::vector<std::vector<float>> kmeans_farthest_first_init(std::span<const TokenView> tokens,
                                                           std::size_t k) {
  if (tokens.empty() || k == 0) {
    throw error::StoreError("k-means needs at least one token and one cluster");
  }
  std::vector<float> values(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) values[i] = squared_norm(tokens[i]);
  std::vector<std::vector<float>> centroids;
  centroids.reserve(k);
  centroids.push_back(copy(tokens[last_argmax(values)]));

  std::fill(values.begin(), values.end(), INF);  // now: distance to the nearest centroid
  while (centroids.size() < k) {
    const std::vector<float>& last = centroids.back();
    // Only the newest centroid needs measuring, because values already holds each token's minimum
    // over the earlier ones. For tokens (0,0), (10,10), (0,1), (10,11) the last has the largest
    // norm, 221; the distances to it are 221, 1, 200 and 0, so (0,0) is chosen next.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const float d = squared_distance(tokens[i], last);
      // A NaN operand is ignored: the other one is kept.
      if (std::isnan(values[i]) || d < values[i]) values[i] = d;
    }
    centroids.push_back(copy(tokens[last_argmax(values)]));
  }
  return centroids;
}

std::vector<std::size_t> kmeans_clustering(std::span<const TokenView> tokens, std::size_t k) {
  const std::size_t n = tokens.size();
  const std::size_t d = tokens.empty() ? 0 : tokens[0].size();
  auto centroids = kmeans_farthest_first_init(tokens, k);
  std::vector<float> token_norms(n);
  for (std::size_t i = 0; i < n; ++i) token_norms[i] = squared_norm(tokens[i]);
  std::vector<float> centroid_norms(k);
  for (std::size_t c = 0; c < k; ++c) centroid_norms[c] = squared_norm(centroids[c]);

  std::vector<std::size_t> assignment(n, 0);
  std::size_t previous = n;
  std::vector<std::vector<float>> sums(k, std::vector<float>(d));
  std::vector<std::size_t> counts(k);
  for (int pass = 0; pass < MAX_PASSES; ++pass) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A token with no distance below infinity, as with NaN components, ends up in cluster 0.
      float best = INF;
      std::size_t best_cluster = 0;
      for (std::size_t c = 0; c < k; ++c) {
        // Squared distance expanded as |c|² + |t|² - 2 t·c, so with stored norms each pair costs
        // one dot product.
        const float dist =
            (centroid_norms[c] + token_norms[i]) - 2.0f * dot(tokens[i], centroids[c]);
        // Strict, so ties keep the lower cluster number and a centroid that repeats an earlier one
        // attracts no token.
        if (dist < best) {
          best = dist;
          best_cluster = c;
        }
      }
      if (best_cluster != assignment[i]) {
        assignment[i] = best_cluster;
        ++changed;
      }
    }
    if (changed == 0) break;
    // From the fourth pass on, stop when the number of moved tokens no longer falls: counts 9, 5,
    // 3, 3 end here in pass 3. The centroids are then older than the assignment, but only the
    // assignment is returned.
    if (pass >= 3 && changed >= previous) break;

    for (auto& sum : sums) std::fill(sum.begin(), sum.end(), 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float>& sum = sums[assignment[i]];
      for (std::size_t j = 0; j < d; ++j) sum[j] += tokens[i][j];
      ++counts[assignment[i]];
    }
    for (std::size_t c = 0; c < k; ++c) {
      // An empty cluster keeps its old centroid and norm, which avoids dividing by zero and lets
      // it win tokens in a later pass.
      if (counts[c] == 0) continue;
      centroids[c] = sums[c];
      scale_by_reciprocal(centroids[c], counts[c]);
      centroid_norms[c] = squared_norm(centroids[c]);
    }
    previous = changed;
  }

  std::vector<bool> used(k, false);
  for (const std::size_t c : assignment) used[c] = true;
  // Closes the gaps left by empty clusters, since mean_pool_clusters throws on a number without a
  // token: with clusters 0 and 2 in use, 2 becomes 1.
  std::vector<std::size_t> renumbered(k);
  std::size_t next = 0;
  for (std::size_t c = 0; c < k; ++c) {
    if (used[c]) renumbered[c] = next++;
  }
  for (std::size_t& c : assignment) c = renumbered[c];
  return assignment;
}

std::vector<std::vector<float>> mean_pool_clusters(std::span<const TokenView> tokens,
                                                   std::span<const std::size_t> assignment) {
  if (assignment.size() != tokens.size()) {
    throw error::StoreError(std::to_string(assignment.size()) + " cluster numbers for " +
                            std::to_string(tokens.size()) + " tokens");
  }
  const std::size_t d = tokens.empty() ? 0 : tokens[0].size();
  const std::size_t clusters =
      assignment.empty() ? 0 : *std::max_element(assignment.begin(), assignment.end()) + 1;
  std::vector<std::vector<float>> pooled(clusters, std::vector<float>(d, 0.0f));
  std::vector<std::size_t> counts(clusters, 0);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::vector<float>& sum = pooled[assignment[i]];
    ++counts[assignment[i]];
    for (std::size_t j = 0; j < d; ++j) sum[j] += tokens[i][j];
  }
  for (std::size_t c = 0; c < clusters; ++c) {
    if (counts[c] == 0) {
      throw error::StoreError("Cluster " + std::to_string(c) + " of " + std::to_string(clusters) + " has no token");
    }
    scale_by_reciprocal(pooled[c], counts[c]);
  }
  return pooled;
}

std::vector<std::vector<float>> pool_tokens(std::span<const TokenView> tokens,
                                            std::uint8_t pool_factor) {
  // Runs before the copy path too, so unequal lengths are refused even for pool_factor 0. The
  // distance loops take their length from one operand and need this.
  if (!tokens.empty()) check_token_dimensions(tokens, tokens[0].size());
  const std::size_t n = tokens.size();
  if (pool_factor != 0 && n > 1) {
    // Rounds up: 5 tokens with factor 2 give (5 + 1) / 2 = 3. As n is at least 2 here, k is never
    // 0.
    const std::size_t k = (n + pool_factor - 1) / pool_factor;
    if (k < n) {
      const auto assignment = kmeans_clustering(tokens, k);
      return mean_pool_clusters(tokens, assignment);
    }
  }
  std::vector<std::vector<float>> copies;
  copies.reserve(n);
  for (const TokenView token : tokens) copies.push_back(copy(token));
  return copies;
}

}  // namespace ruvonex::vector::muvera::pooling
