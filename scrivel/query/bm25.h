// Okapi BM25: everything about one term (or one group of terms scored
// together) that does not depend on the document, so that scoring a document
// is one table lookup, one addition, one division and one multiplication.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "scrivel/query/explanation.h"
#include "scrivel/schema/term.h"

namespace scrivel::reader {
class Searcher;
}

namespace scrivel::query {

inline constexpr float K1 = 1.2f;
inline constexpr float B = 0.75f;

// Index-wide counts; deleted documents included. Errors are thrown as
// ScrivelError.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual std::uint64_t total_num_tokens(schema::Field field) const = 0;
  virtual std::uint64_t total_num_docs() const = 0;
  virtual std::uint64_t doc_freq(const schema::Term& term) const = 0;
  // The searcher whose own counts these are, exactly; null when they come
  // from elsewhere. A weight over that searcher may then count a term's
  // documents from the term entries it reads anyway.
  virtual const reader::Searcher* counted_searcher() const { return nullptr; }
};

using TfCache = std::array<float, 256>;

// ln(1 + (N - n + 0.5) / (n + 0.5)) in 32-bit; n > N is an internal error.
float idf(std::uint64_t doc_freq, std::uint64_t doc_count);
float cached_tf_component(std::uint32_t fieldnorm, float average_fieldnorm);
TfCache compute_tf_cache(float average_fieldnorm);

class Bm25Weight {
 public:
  // terms: non-empty, all of one field.
  static Bm25Weight for_terms(const Bm25StatisticsProvider& statistics, std::span<const schema::Term> terms);
  static Bm25Weight for_one_term(std::uint64_t term_doc_freq, std::uint64_t total_num_docs, float average_fieldnorm);
  // for_terms of one term whose document frequency is already known.
  static Bm25Weight for_term_with_doc_freq(const Bm25StatisticsProvider& statistics, schema::Field field,
                                           std::uint64_t term_doc_freq);
  static Bm25Weight for_one_term_without_explain(std::uint64_t term_doc_freq, std::uint64_t total_num_docs,
                                                 float average_fieldnorm);
  static Bm25Weight create(Explanation idf_explain, float average_fieldnorm);
  static Bm25Weight new_without_explain(float idf, float average_fieldnorm);

  // Same explanation, cache and average; weight multiplied by boost (the
  // weight itself when boost is exactly 1.0).
  Bm25Weight boost_by(float boost) const;

  float tf_factor(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const float t = static_cast<float>(term_freq);
    return t / ((*cache_)[fieldnorm_id] + t);
  }
  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    return weight_ * tf_factor(fieldnorm_id, term_freq);
  }
  // An upper bound of every score of a document whose norm id was computed
  // from its real length (a term occurs at most length times).
  float max_score() const { return max_score_; }
  // The bound for a field without norms, whose documents all score at one
  // constant id with any frequency: the weight, which no tf factor reaches.
  float max_score_without_norms() const { return std::isnan(weight_) || weight_ > 0.0f ? weight_ : 0.0f; }
  // The bound when every term frequency is 1 (postings without
  // frequencies): the weight times the largest 1 / (c + 1).
  float max_score_single_occurrence() const;
  // A bound of the scores of a postings block whose writer stored the pair
  // (fieldnorm_id, term_freq) as its best, choosing it with the field's
  // average length in that segment, segment_average. Under another average
  // the pair may no longer be the block's best; the bound stays safe: a
  // larger average only lowers every factor, and a smaller one raises none
  // by more than (this weight's average ÷ segment_average). Falls back to
  // max_score() when the segment's average is unusable.
  float stored_pair_bound(std::uint8_t fieldnorm_id, std::uint32_t term_freq, float segment_average) const;
  Explanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;

  // idf × (K1 + 1) × boosts.
  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  // Null for a weight made without one.
  const Explanation* idf_explain() const { return idf_explain_.get(); }

 private:
  Bm25Weight(std::shared_ptr<const Explanation> idf_explain, float weight, std::shared_ptr<const TfCache> cache,
             float average_fieldnorm);

  // Shared by every copy: a scorer per segment copies the weight.
  std::shared_ptr<const Explanation> idf_explain_;
  float weight_;
  std::shared_ptr<const TfCache> cache_;  // shared by every boosted copy
  float average_fieldnorm_;
  float max_score_;  // derived from weight_ and cache_
};

}  // namespace scrivel::query
