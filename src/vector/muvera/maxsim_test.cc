/*
 * Checks the MaxSim score, which sums over the query tokens the best dot product with a document
 * token, against a plain double-precision version and hand-worked values. Random tokens from
 * seeded generators go through score, which turns them into views for the code under test. The
 * batch tests compare sequential and parallel results with single-pair scores and expect a
 * dimension error to reach the caller.
 */
#include "src/vector/muvera/maxsim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::muvera {
namespace {

using Tokens = std::vector<std::vector<float>>;

float score(const Tokens& query, const Tokens& document) {
  return maxsim(token_views(query), token_views(document));
}

// MaxSim by its definition, in double precision.
double naive_maxsim(const Tokens& query, const Tokens& document) {
  // Without this return each best would stay at minus infinity and so would the sum, while an
  // empty document must score 0.
  if (document.empty()) return 0.0;
  double total = 0;
  for (const auto& q : query) {
    double best = -std::numeric_limits<double>::infinity();
    for (const auto& d : document) {
      double dot = 0;
      for (std::size_t j = 0; j < q.size(); ++j) dot += double(q[j]) * d[j];
      best = std::max(best, dot);
    }
    total += best;
  }
  return total;
}

Tokens random_tokens(std::mt19937& rng, std::size_t n, std::size_t dim) {
  std::normal_distribution<float> normal;
  Tokens tokens(n, std::vector<float>(dim));
  for (auto& t : tokens) {
    for (float& v : t) v = normal(rng);
  }
  return tokens;
}

TEST(MaxSimTest, AgreesWithDefinition) {
  std::mt19937 rng(11);
  for (const std::size_t dim : {3u, 8u, 37u, 128u}) {
    for (int trial = 0; trial < 20; ++trial) {
      const Tokens query = random_tokens(rng, 1 + rng() % 6, dim);
      const Tokens document = random_tokens(rng, 1 + rng() % 9, dim);
      const double expected = naive_maxsim(query, document);
      // The margin is absolute near zero and relative for large scores: an expected 99 allows
      // 0.01.
      EXPECT_NEAR(score(query, document), expected, 1e-4 * (1 + std::fabs(expected)));
    }
  }
}

TEST(MaxSimTest, SmallCases) {
  EXPECT_EQ(score({{1, 2, 3}}, {{4, 5, 6}}), 32.0f);
  EXPECT_EQ(score({{1, 2, 3}}, {}), 0.0f);
  // Each query token takes its best document token; negative bests count.
  EXPECT_EQ(score({{1, 0}, {0, -1}}, {{2, 1}, {-1, 3}}), 2.0f + -1.0f);
}

TEST(MaxSimTest, NaNIsReplacedByLaterValueButReplacesEarlierOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(score({{1}}, {{nan}, {2}}), 2.0f);
  EXPECT_TRUE(std::isnan(score({{1}}, {{2}, {nan}})));
}

TEST(MaxSimTest, BatchScoresInDocumentOrder) {
  std::mt19937 rng(3);
  const Tokens query = random_tokens(rng, 4, 24);
  std::vector<Tokens> owned;
  // Lengths run from 0 to 4 tokens, so empty documents can occur and must keep their place in the
  // results.
  for (int i = 0; i < 700; ++i) owned.push_back(random_tokens(rng, rng() % 5, 24));
  std::vector<std::vector<TokenView>> documents;
  for (const auto& d : owned) documents.push_back(token_views(d));

  const auto sequential = maxsim_batch(token_views(query), documents);
  const auto parallel = maxsim_batch_par(token_views(query), documents);
  ASSERT_EQ(parallel.size(), owned.size());
  for (std::size_t i = 0; i < owned.size(); ++i) {
    EXPECT_EQ(sequential[i], score(query, owned[i])) << i;
    // Comparing bit patterns is stricter than comparing floats: it tells 0.0 from -0.0, and it
    // lets identical NaNs match.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(parallel[i]),
              std::bit_cast<std::uint32_t>(sequential[i]))
        << i;
  }
  EXPECT_TRUE(maxsim_batch_par(token_views(query), {}).empty());
}

TEST(MaxSimTest, LengthMismatchThrowsAlsoFromThePool) {
  const Tokens query = {{1, 2}, {1, 2, 3}};
  const Tokens document = {{1, 2}};
  // Every document fails the same way, on query token 1, so the message does not depend on which
  // one is scored first.
  std::vector<std::vector<TokenView>> documents(50, token_views(document));
  try {
    maxsim_batch_par(token_views(query), documents);
    ADD_FAILURE();
  } catch (const error::StoreError& e) {
    EXPECT_STREQ(e.what(), "Query token 1 has dimension 3 but expected 2");
  }
}

}  // namespace
}  // namespace ruvonex::vector::muvera
