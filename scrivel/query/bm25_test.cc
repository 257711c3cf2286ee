#include "scrivel/query/bm25.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scrivel/error/error.h"
#include "scrivel/fieldnorm/code.h"

namespace scrivel::query::bm25_test {
namespace {

using schema::Field;
using schema::Term;

class FakeStatistics final : public Bm25StatisticsProvider {
 public:
  FakeStatistics(std::uint64_t tokens, std::uint64_t docs, std::map<std::string, std::uint64_t> doc_freqs)
      : tokens_(tokens), docs_(docs), doc_freqs_(std::move(doc_freqs)) {}
  std::uint64_t total_num_tokens(Field) const override { return tokens_; }
  std::uint64_t total_num_docs() const override { return docs_; }
  std::uint64_t doc_freq(const Term& term) const override {
    for (const auto& [text, n] : doc_freqs_) {
      if (Term::from_field_text(term.field(), text) == term) return n;
    }
    throw error::ScrivelError::internal_error("unknown term");
  }

 private:
  std::uint64_t tokens_, docs_;
  std::map<std::string, std::uint64_t> doc_freqs_;
};

TEST(Bm25, Idf) {
  struct Case {
    std::uint64_t n, big_n;
    float idf;
  };
  for (const Case& c : {Case{2, 10, 1.4816046f}, Case{10, 10, 0.04652007f}, Case{0, 10, 3.0910425f},
                        Case{0, 0, 0.6931472f}}) {
    EXPECT_FLOAT_EQ(idf(c.n, c.big_n), c.idf) << c.n << "/" << c.big_n;
  }
}

TEST(Bm25, ScoresOfTheWorkedExample) {
  // 10 documents, 30 tokens in the field, the term in 2 documents.
  const FakeStatistics stats(30, 10, {{"a", 2}, {"b", 5}});
  const Term a = Term::from_field_text(Field(0), "a");
  const Bm25Weight w = Bm25Weight::for_terms(stats, std::span<const Term>(&a, 1));
  EXPECT_FLOAT_EQ(w.weight(), 3.25953f);
  struct Case {
    std::uint32_t length, tf;
    float score;
  };
  for (const Case& c : {Case{3, 1, 1.4816046f}, Case{3, 2, 2.0372062f}, Case{10, 1, 0.75803024f}}) {
    EXPECT_FLOAT_EQ(w.score(fieldnorm::fieldnorm_to_id(c.length), c.tf), c.score) << c.length << "," << c.tf;
  }
  EXPECT_FLOAT_EQ(cached_tf_component(10, 3.0f), 3.3000002f);

  const Explanation e = w.explain(3, 1);
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  EXPECT_FLOAT_EQ(e.value(), 1.4816046f);
  ASSERT_EQ(e.details()->size(), 3u);
  EXPECT_EQ((*e.details())[0].description(), "(K1+1)");
  const Explanation& idf_node = (*e.details())[1];
  EXPECT_EQ(idf_node.description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_EQ(idf_node.details()->size(), 2u);
  EXPECT_EQ((*idf_node.details())[0].description(), "n, number of docs containing this term");
  EXPECT_FLOAT_EQ((*idf_node.details())[1].value(), 10.0f);
  const Explanation& tf_node = (*e.details())[2];
  EXPECT_EQ(tf_node.details()->size(), 5u);
  EXPECT_FLOAT_EQ((*tf_node.details())[3].value(), 3.0f);  // dl
  EXPECT_FLOAT_EQ((*tf_node.details())[4].value(), 3.0f);  // avgdl

  // Boosting doubles the score; the explanation shows the boosted total over
  // unboosted parts.
  const Bm25Weight boosted = w.boost_by(2.0f);
  EXPECT_FLOAT_EQ(boosted.score(3, 2), 2.0f * w.score(3, 2));
  const Explanation be = boosted.explain(3, 1);
  EXPECT_FLOAT_EQ(be.value(), 2.0f * 1.4816046f);
  EXPECT_FLOAT_EQ((*be.details())[1].value(), 1.4816046f);

  // Several terms: an "idf" node with the sum and no details.
  const Term pair[] = {a, Term::from_field_text(Field(0), "b")};
  const Bm25Weight group = Bm25Weight::for_terms(stats, pair);
  ASSERT_NE(group.idf_explain(), nullptr);
  EXPECT_EQ(group.idf_explain()->description(), "idf");
  EXPECT_FALSE(group.idf_explain()->details().has_value());
  EXPECT_FLOAT_EQ(group.idf_explain()->value(), idf(2, 10) + idf(5, 10));

  const Bm25Weight bare = Bm25Weight::for_one_term_without_explain(2, 10, 3.0f);
  EXPECT_EQ(bare.explain(3, 1).details()->size(), 2u);
  EXPECT_FLOAT_EQ(bare.score(3, 1), w.score(3, 1));
}

TEST(Bm25, StatisticsErrorsPassThrough) {
  const FakeStatistics stats(30, 10, {});
  const Term a = Term::from_field_text(Field(0), "a");
  EXPECT_THROW(Bm25Weight::for_terms(stats, std::span<const Term>(&a, 1)), error::ScrivelError);
}

// The bound holds for every frequency a document can have: at most its
// length, and the length lies within the range its norm id stands for.
TEST(Bm25, MaxScoreBoundsEveryReachableScore) {
  std::mt19937 rng(7);
  for (const float average : {0.5f, 1.0f, 3.0f, 37.5f, 1000.0f, 1e6f}) {
    const Bm25Weight w = Bm25Weight::new_without_explain(1.7f, average);
    for (int id = 0; id < 256; ++id) {
      const std::uint32_t low = fieldnorm::id_to_fieldnorm(static_cast<std::uint8_t>(id));
      const std::uint32_t high =
          id < 255 ? fieldnorm::id_to_fieldnorm(static_cast<std::uint8_t>(id + 1)) - 1 : UINT32_MAX;
      std::vector<std::uint32_t> tfs = {1, std::max(low, 1u), std::max(high, 1u)};
      for (int i = 0; i < 8; ++i) tfs.push_back(1 + rng() % std::max(high, 1u));
      for (const std::uint32_t tf : tfs) {
        ASSERT_LE(w.score(static_cast<std::uint8_t>(id), tf), w.max_score()) << "id " << id << " tf " << tf;
      }
    }
    // Without norms every document has one id and any frequency: the weight
    // itself bounds the score.
    EXPECT_LE(w.score(1, UINT32_MAX), w.max_score_without_norms());
    EXPECT_GT(w.score(1, UINT32_MAX), w.max_score());
    EXPECT_LE(w.max_score(), w.max_score_without_norms() * 1.0001f);
  }
}

// A block's writer stores the pair with the best tf factor under the
// segment's average length; the searcher's average may be smaller or
// larger. The stored pair's bound must cover every document of the block
// under the searcher's weight, and so must the bound with one frequency.
TEST(Bm25, StoredPairBoundCoversTheBlockUnderAnyAverage) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    const float segment_average = 0.5f + static_cast<float>(rng() % 4000) / 10.0f;
    const float scale = std::vector<float>{0.05f, 0.5f, 1.0f, 1.0f, 2.0f, 20.0f}[rng() % 6];
    const Bm25Weight w = Bm25Weight::new_without_explain(0.3f + static_cast<float>(rng() % 50) / 10.0f,
                                                         segment_average * scale);
    const TfCache writer = compute_tf_cache(segment_average);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> block;
    for (int i = 0; i < 128; ++i) {
      const auto id = static_cast<std::uint8_t>(rng() % (rng() % 2 ? 60 : 256));
      const std::uint32_t tf = 1 + rng() % std::max(fieldnorm::id_to_fieldnorm(id), 1u);
      block.emplace_back(id, tf);
    }
    std::pair<std::uint8_t, std::uint32_t> best = block[0];
    float best_factor = -1.0f;
    for (const auto& [id, tf] : block) {
      const float t = static_cast<float>(tf);
      const float factor = t / (writer[id] + t);
      if (factor >= best_factor) {
        best = {id, tf};
        best_factor = factor;
      }
    }
    const float bound = w.stored_pair_bound(best.first, best.second, segment_average);
    for (const auto& [id, tf] : block) {
      ASSERT_LE(w.score(id, tf), bound) << "round " << round;
      ASSERT_LE(w.score(id, 1), w.max_score_single_occurrence()) << "round " << round;
    }
    ASSERT_LE(bound, w.weight());
  }
  // Equal averages: the bound is the pair's own score, exactly.
  const Bm25Weight w = Bm25Weight::new_without_explain(1.5f, 12.0f);
  EXPECT_EQ(w.stored_pair_bound(20, 3, 12.0f), w.score(20, 3));
  // An unusable segment average falls back to the general bound.
  for (const float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_EQ(w.stored_pair_bound(20, 3, bad), w.max_score());
  }
}

}  // namespace
}  // namespace scrivel::query::bm25_test
