/*
 * Checks the fusion against hand-worked values, a table of weights and limits, edge inputs and a
 * simple map model fed with random lists. Most score checks are exact, not approximate, so the
 * expected values must repeat the code's own float operations in the same order: divide, then
 * weight, then add the vector shares before the text shares.
 */
#include "src/text/rank_fusion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace ruvonex::text {
namespace {

using Ranked = std::vector<std::pair<std::string, float>>;

// Divides first and weights afterwards, as the fusion does; weight / d in one step could round
// differently and fail the exact comparisons.
float reciprocal(float weight, std::uint64_t d) { return (1.0f / static_cast<float>(d)) * weight; }

TEST(RankFusion, WorkedValuesAtK60AndEvenWeights) {
  // Rank 1 in the vector list and rank 3 in the text list.
  auto fused = weighted_reciprocal_rank_fusion({{"a", 0.1f}}, {{"x", 1.0f}, {"y", 1.0f}, {"a", 1.0f}},
                                               10, 60, 0.5f);
  // Stops the test here if nothing came back, because the next lines index into the result.
  ASSERT_FALSE(fused.empty());
  EXPECT_EQ(fused[0].first, "a");
  // Exact equality holds because multiplying by 0.5 only changes the exponent, so 0.5f / 61.0f
  // equals 1/61 times 0.5 bit for bit.
  EXPECT_EQ(fused[0].second, 0.5f / 61.0f + 0.5f / 63.0f);
  EXPECT_NEAR(fused[0].second, 0.0161332, 1e-7);

  // Rank 1 in both; rank 3 in both; rank 2 in one list only.
  Ranked vectors{{"both", 0.1f}, {"v2", 0.2f}, {"r3", 0.3f}};
  Ranked texts{{"both", 9.0f}, {"t2", 8.0f}, {"r3", 7.0f}};
  fused = weighted_reciprocal_rank_fusion(vectors, texts, 10, 60, 0.5f);
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(fused[0].first, "both");
  EXPECT_EQ(fused[0].second, 0.5f / 61.0f + 0.5f / 61.0f);
  EXPECT_NEAR(fused[0].second, 0.0163934, 1e-7);
  EXPECT_EQ(fused[1].first, "r3");
  EXPECT_EQ(fused[1].second, 0.5f / 63.0f + 0.5f / 63.0f);
  // v2 only (rank 2) and t2 only (rank 2) tie; first met comes first.
  EXPECT_EQ(fused[2].first, "v2");
  EXPECT_EQ(fused[2].second, 0.5f / 62.0f);
  EXPECT_NEAR(fused[2].second, 0.0080645, 1e-7);
  EXPECT_EQ(fused[3].first, "t2");
}

// Each row runs the same two lists, with "both" at rank 2 among the vectors and rank 1 among the
// texts. In the rrf_k 0 row it earns 0.25 / 2 + 0.75 = 0.875, ahead of "t" with 0.375 and "v" with
// 0.25. Alphas 7 and −3 must give the same results as 1 and 0.
TEST(RankFusion, AlphaAndLimitTable) {
  const Ranked vectors{{"v", 0.5f}, {"both", 0.6f}};
  const Ranked texts{{"both", 3.0f}, {"t", 2.0f}};
  struct Case {
    float alpha;
    std::uint64_t limit;
    std::uint64_t rrf_k;
    std::vector<std::pair<std::string, float>> expected;
  };
  const float half = 0.5f;
  const Case cases[] = {
      {0.5f, 10, 60, {{"both", reciprocal(half, 62) + reciprocal(half, 61)},
                      {"v", reciprocal(half, 61)},
                      {"t", reciprocal(half, 62)}}},
      {0.5f, 1, 60, {{"both", reciprocal(half, 62) + reciprocal(half, 61)}}},
      {0.5f, 0, 60, {}},
      // alpha 1: text-only ids stay, with +0.0, after every vector id.
      {1.0f, 10, 60, {{"v", reciprocal(1, 61)}, {"both", reciprocal(1, 62)}, {"t", 0.0f}}},
      {7.0f, 10, 60, {{"v", reciprocal(1, 61)}, {"both", reciprocal(1, 62)}, {"t", 0.0f}}},
      {0.0f, 10, 60, {{"both", reciprocal(1, 61)}, {"t", reciprocal(1, 62)}, {"v", 0.0f}}},
      {-3.0f, 10, 60, {{"both", reciprocal(1, 61)}, {"t", reciprocal(1, 62)}, {"v", 0.0f}}},
      // rrf_k 0: rank 1 earns its full weight.
      {0.25f, 10, 0, {{"both", reciprocal(0.25f, 2) + 0.75f}, {"t", reciprocal(0.75f, 2)}, {"v", 0.25f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "alpha " << c.alpha << " limit " << c.limit << " k " << c.rrf_k);
    auto fused = weighted_reciprocal_rank_fusion(vectors, texts, c.limit, c.rrf_k, c.alpha);
    ASSERT_EQ(fused.size(), c.expected.size());
    for (std::size_t i = 0; i < fused.size(); ++i) {
      EXPECT_EQ(fused[i].first, c.expected[i].first) << i;
      // Comparing bits also tells +0.0 from −0.0, which compare equal as floats.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(fused[i].second),
                std::bit_cast<std::uint32_t>(c.expected[i].second))
          << i;
    }
  }
}

TEST(RankFusion, EmptyListsAndNaNAlpha) {
  EXPECT_TRUE(weighted_reciprocal_rank_fusion({}, {}, 10, 60, 0.5f).empty());
  EXPECT_TRUE(weighted_reciprocal_rank_fusion_with_subscores({}, {}, 10, 60, 0.5f).empty());
  auto fused = weighted_reciprocal_rank_fusion({{"a", 1.0f}}, {{"b", 1.0f}}, 10, 60,
                                               std::numeric_limits<float>::quiet_NaN());
  ASSERT_EQ(fused.size(), 2u);
  // NaN is unequal even to itself, so the scores need isnan. Both ids must still be returned.
  for (const auto& [id, score] : fused) EXPECT_TRUE(std::isnan(score)) << id;
}

TEST(RankFusion, HugeRankConstantSaturatesInsteadOfWrapping) {
  // With a wrapping sum, rank 1 at rrf_k = 2^64 − 1 would divide by 0 and
  // rank 2 by 1; saturated, both ranks earn the same tiny share.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  auto fused = weighted_reciprocal_rank_fusion({{"a", 0.0f}, {"b", 0.0f}}, {}, 10, max, 1.0f);
  ASSERT_EQ(fused.size(), 2u);
  for (const auto& [id, score] : fused) {
    EXPECT_TRUE(std::isfinite(score)) << id;
    // The conversion to float rounds 2^64 − 1 up to 2^64, so both scores are 2^−64 and the tie
    // leaves "a" first.
    EXPECT_EQ(score, 1.0f / static_cast<float>(max)) << id;
  }
  EXPECT_EQ(fused[0].first, "a");
}

TEST(RankFusion, SubscoresAndRepeatedIds) {
  auto fused = weighted_reciprocal_rank_fusion_with_subscores(
      {{"dup", 0.1f}, {"v", 0.2f}, {"dup", 0.3f}}, {{"t", 4.0f}, {"dup", 5.0f}}, 10, 60, 0.5f);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].id, "dup");
  // "dup" holds vector ranks 1 and 3 and text rank 2, and the terms are added in the order the
  // code meets them.
  EXPECT_EQ(fused[0].score, reciprocal(0.5f, 61) + reciprocal(0.5f, 63) + reciprocal(0.5f, 62));
  EXPECT_EQ(fused[0].semantic_score, 0.3f);  // the later occurrence
  EXPECT_EQ(fused[0].keyword_score, 5.0f);
  EXPECT_EQ(fused[1].id, "t");  // text rank 1 beats vector rank 2
  EXPECT_EQ(fused[1].keyword_score, 4.0f);
  EXPECT_FALSE(fused[1].semantic_score.has_value());
  EXPECT_EQ(fused[2].id, "v");
  EXPECT_EQ(fused[2].semantic_score, 0.2f);
  EXPECT_FALSE(fused[2].keyword_score.has_value());
}

TEST(RankFusion, RandomListsAgainstMapModel) {
  // The fixed seed makes each run draw the same lists, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto random_list = [&](std::size_t n) {
      Ranked list;
      // Ids come from only 30 names, so lists of up to 24 entries often repeat an id and share ids
      // with each other.
      for (std::size_t i = 0; i < n; ++i) list.emplace_back("id" + std::to_string(rng() % 30), 0.0f);
      return list;
    };
    Ranked vectors = random_list(rng() % 25);
    Ranked texts = random_list(rng() % 25);
    const float alpha = static_cast<float>(rng() % 11) / 10.0f;
    const std::uint64_t k = rng() % 100;
    // Limits from 0 to 39 cover an empty result, a cut one and, as there are at most 30 distinct
    // ids, one that is never cut.
    const std::uint64_t limit = rng() % 40;

    std::map<std::string, float> model;
    // The model adds shares per id in list order, vectors first, which keeps its float sums
    // identical to the fused ones. Here r is 0-based, hence k + r + 1.
    for (std::size_t r = 0; r < vectors.size(); ++r) model[vectors[r].first] += reciprocal(alpha, k + r + 1);
    for (std::size_t r = 0; r < texts.size(); ++r) model[texts[r].first] += reciprocal(1.0f - alpha, k + r + 1);

    auto fused = weighted_reciprocal_rank_fusion(vectors, texts, limit, k, alpha);
    ASSERT_EQ(fused.size(), std::min<std::size_t>(model.size(), limit));
    for (std::size_t i = 0; i < fused.size(); ++i) {
      // Looks scores up by id, so the order of ties does not matter here.
      EXPECT_EQ(fused[i].second, model.at(fused[i].first));
      if (i > 0) {
        EXPECT_GE(fused[i - 1].second, fused[i].second);
      }
    }
    if (fused.size() < model.size() && !fused.empty()) {
      // Nothing dropped beats the last one kept.
      std::size_t better = 0;
      // The strict comparison leaves ties out, since an id that equals the last kept score may
      // rightly fall beyond the limit.
      for (const auto& [id, score] : model) better += score > fused.back().second;
      EXPECT_LE(better, fused.size());
    }
  }
}

}  // namespace
}  // namespace ruvonex::text
