#include "scrivel/query/boolean_query/block_wand.h"

#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "scrivel/collector/top_n_computer.h"
#include "scrivel/query/boolean_query/fake_term_scorer_testing.h"

namespace scrivel::query::block_wand_test {
namespace {

using testing::FakeTermScorer;
using Term = std::map<DocId, Score>;

std::unique_ptr<FakeTermScorer> fake(const Term& t, int* score_calls = nullptr) {
  std::vector<DocId> docs;
  std::vector<Score> scores;
  for (const auto& [d, s] : t) {
    docs.push_back(d);
    scores.push_back(s);
  }
  return std::make_unique<FakeTermScorer>(docs, scores, score_calls);
}

std::vector<std::unique_ptr<FakeTermScorer>> fakes(const std::vector<Term>& terms) {
  std::vector<std::unique_ptr<FakeTermScorer>> out;
  for (const Term& t : terms) out.push_back(fake(t));
  return out;
}

using Hits = std::vector<std::pair<DocId, Score>>;

Hits run(const std::vector<Term>& terms, Score threshold, const std::function<Score(DocId, Score, Score)>& raise) {
  Hits hits;
  block_wand(fakes(terms), threshold, [&](DocId d, Score s) {
    hits.emplace_back(d, s);
    threshold = raise(d, s, threshold);
    return threshold;
  });
  return hits;
}

TEST(BlockWand, EdgeCases) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Term> terms = {{{1, 1.0f}, {4, 2.0f}, {9, 0.5f}}, {{4, 0.5f}, {6, 1.0f}}};
  const auto keep = [](DocId, Score, Score t) { return t; };
  // Everything at minus infinity, in order, with summed scores.
  EXPECT_EQ(run(terms, -inf, keep), (Hits{{1, 1.0f}, {4, 2.5f}, {6, 1.0f}, {9, 0.5f}}));
  EXPECT_TRUE(run({}, -inf, keep).empty());
  // A threshold at the sum of the maxima, or infinity, lets nothing through
  // and scores nothing.
  int calls = 0;
  block_wand(fakes(terms), 2.5f, [&](DocId, Score) { return ++calls, 0.0f; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(run(terms, inf, keep).empty());
  // Equal to the threshold is out; the next float up is in.
  EXPECT_EQ(run(terms, std::nextafter(2.5f, 0.0f), keep), (Hits{{4, 2.5f}}));
  // A single term still works.
  EXPECT_EQ(run({terms[1]}, 0.5f, keep), (Hits{{6, 1.0f}}));
}

TEST(BlockWand, RaisedThresholdSkipsDocumentsWithoutScoringThem) {
  // Term a scores 0.25 everywhere; b carries the high scores. Once the
  // threshold is 1.0, documents holding only a cannot enter.
  Term a, b;
  for (DocId d = 0; d < 400; ++d) a[d] = 0.25f;
  b[0] = 2.0f;
  b[399] = 2.0f;
  int a_scored = 0;
  std::vector<std::unique_ptr<FakeTermScorer>> scorers;
  scorers.push_back(fake(a, &a_scored));
  scorers.push_back(fake(b));
  Hits hits;
  block_wand(std::move(scorers), -1.0f, [&](DocId d, Score s) {
    hits.emplace_back(d, s);
    return 1.0f;
  });
  EXPECT_EQ(hits, (Hits{{0, 2.25f}, {399, 2.25f}}));
  EXPECT_LT(a_scored, 10);
}

// Block-max WAND feeding a top-k buffer returns exactly the exhaustive top k.
TEST(BlockWand, PrunedEqualsExhaustiveTopK) {
  std::mt19937 rng(21);
  for (int round = 0; round < 300; ++round) {
    const std::size_t num_terms = 2 + rng() % 5;
    std::vector<Term> terms(num_terms);
    for (Term& t : terms) {
      const double density = std::array{0.01, 0.1, 0.5}[rng() % 3];
      std::bernoulli_distribution keep(density);
      const int spread = 1 + static_cast<int>(rng() % 16);
      for (DocId d = 0; d < 2000; ++d) {
        if (keep(rng)) t[d] = static_cast<Score>(1 + rng() % spread) / 4.0f;
      }
    }
    std::map<DocId, Score> sums;
    for (const Term& t : terms) {
      for (const auto& [d, s] : t) sums[d] += s;
    }
    for (const std::size_t k : {1u, 10u, 100u}) {
      collector::TopNComputer<DocId> exhaustive(k);
      for (const auto& [d, s] : sums) exhaustive.push(s, d);
      collector::TopNComputer<DocId> pruned(k);
      block_wand(fakes(terms), std::numeric_limits<float>::lowest(), [&](DocId d, Score s) {
        pruned.push(s, d);
        return pruned.threshold().value_or(std::numeric_limits<float>::lowest());
      });
      ASSERT_EQ(std::move(pruned).into_sorted_vec(), std::move(exhaustive).into_sorted_vec())
          << "round " << round << " k " << k;
    }
  }
}

}  // namespace
}  // namespace scrivel::query::block_wand_test
