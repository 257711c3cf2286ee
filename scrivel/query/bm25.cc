/*
 * Turns term and document counts into what BM25 scoring needs: a weight, a table of length
 * components and upper bounds for pruning. The factories derive an idf or take a ready one,
 * multiply it by K1 + 1 and fill the table for one average length; the constructor then computes
 * the general bound from both. Boosted copies share the table and the idf explanation but get a
 * bound of their own.
 */
#include "scrivel/query/bm25.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "scrivel/common/panic.h"
#include "scrivel/fieldnorm/code.h"

namespace scrivel::query {
namespace {

// The bound of one norm id: the score at the longest length the id stands
// for, with the term filling that length. Rounded up by two steps so that no
// float evaluation of score() for a smaller frequency can exceed it.
float compute_max_score(float weight, const TfCache& cache) {
  if (std::isnan(weight)) return weight;
  // Factors lie between 0 and 1, so a weight of zero or less cannot give a score above 0.
  if (weight <= 0.0f) return 0.0f;
  double best = 0.0;
  for (int id = 0; id < 256; ++id) {
    // An id stands for the lengths from its own decoded value up to one below the next id's; the
    // last id has no successor and runs to the 32-bit maximum.
    const double longest = id < 255 ? static_cast<double>(fieldnorm::id_to_fieldnorm(static_cast<std::uint8_t>(id + 1))) - 1.0
                                    : static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    // The factor t / (c + t) grows with t, so the largest possible frequency gives the bound. An
    // id that covers only length 0 is treated as one occurrence.
    const double t = std::max(longest, 1.0);
    best = std::max(best, t / (static_cast<double>(cache[id]) + t));
  }
  float factor = static_cast<float>(best);
  factor = std::nextafter(std::nextafter(factor, 2.0f), 2.0f);
  // One more step up covers the rounding of the product with the weight.
  return std::nextafter(weight * factor, std::numeric_limits<float>::infinity());
}

}  // namespace

float idf(std::uint64_t doc_freq, std::uint64_t doc_count) {
  // The counts are unsigned, so without this check the subtraction below would wrap to a huge
  // number.
  if (doc_count < doc_freq) {
    common::panic("Bm25: document frequency " + std::to_string(doc_freq) + " above document count " +
                  std::to_string(doc_count));
  }
  // For n = 2 and N = 10 this is 8.5 / 2.5 = 3.4, and ln(4.4) is about 1.48. The added 1 keeps the
  // result positive even when every document holds the term: n = N = 10 gives about 0.047.
  const float x = (static_cast<float>(doc_count - doc_freq) + 0.5f) / (static_cast<float>(doc_freq) + 0.5f);
  return std::log(1.0f + x);
}

float cached_tf_component(std::uint32_t fieldnorm, float average_fieldnorm) {
  // Length 10 under an average of 3 gives (2.5 + 0.25) * 1.2 = 3.3, so a single occurrence has the
  // factor 1 / 4.3. The table and stored_pair_bound both go through here, which makes their
  // factors agree exactly for equal averages.
  return ((static_cast<float>(fieldnorm) * 0.75f) / average_fieldnorm + 0.25f) * 1.2f;
}

TfCache compute_tf_cache(float average_fieldnorm) {
  TfCache cache;
  for (int id = 0; id < 256; ++id) {
    cache[id] = cached_tf_component(fieldnorm::id_to_fieldnorm(static_cast<std::uint8_t>(id)), average_fieldnorm);
  }
  return cache;
}

// max_score_ is computed from the members, not the parameters, since cache has been moved from by
// then. It must stay declared after weight_ and cache_.
Bm25Weight::Bm25Weight(std::shared_ptr<const Explanation> idf_explain, float weight,
                       std::shared_ptr<const TfCache> cache, float average_fieldnorm)
    : idf_explain_(std::move(idf_explain)),
      weight_(weight),
      cache_(std::move(cache)),
      average_fieldnorm_(average_fieldnorm),
      max_score_(compute_max_score(weight_, *cache_)) {}

Bm25Weight Bm25Weight::create(Explanation idf_explain, float average_fieldnorm) {
  // The value is read before the explanation is moved away below. An idf of 1.4816 gives a weight
  // of about 3.2595.
  const float weight = idf_explain.value() * (1.0f + K1);
  return Bm25Weight(std::make_shared<const Explanation>(std::move(idf_explain)), weight,
                    std::make_shared<const TfCache>(compute_tf_cache(average_fieldnorm)), average_fieldnorm);
}

Bm25Weight Bm25Weight::new_without_explain(float idf_value, float average_fieldnorm) {
  return Bm25Weight(nullptr, idf_value * (1.0f + K1),
                    std::make_shared<const TfCache>(compute_tf_cache(average_fieldnorm)), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term(std::uint64_t n, std::uint64_t total, float average_fieldnorm) {
  Explanation explain("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf(n, total));
  explain.add_const("n, number of docs containing this term", static_cast<float>(n));
  explain.add_const("N, total number of docs", static_cast<float>(total));
  return create(std::move(explain), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term_without_explain(std::uint64_t n, std::uint64_t total, float average_fieldnorm) {
  return new_without_explain(idf(n, total), average_fieldnorm);
}

Bm25Weight Bm25Weight::for_term_with_doc_freq(const Bm25StatisticsProvider& statistics, schema::Field field,
                                              std::uint64_t term_doc_freq) {
  const std::uint64_t total_num_tokens = statistics.total_num_tokens(field);
  const std::uint64_t total_num_docs = statistics.total_num_docs();
  const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  return for_one_term(term_doc_freq, total_num_docs, average_fieldnorm);
}

Bm25Weight Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics, std::span<const schema::Term> terms) {
  if (terms.empty()) common::panic("Bm25 requires at least one term");
  const schema::Field field = terms.front().field();
  for (const schema::Term& term : terms) {
    // The average length below belongs to a single field, so terms of another field could not
    // share it.
    if (term.field() != field) common::panic("Bm25 requires all terms to belong to one field");
  }
  // A single term keeps n and N as details of its idf explanation; a group records only the sum.
  if (terms.size() == 1) return for_term_with_doc_freq(statistics, field, statistics.doc_freq(terms.front()));
  const std::uint64_t total_num_tokens = statistics.total_num_tokens(field);
  const std::uint64_t total_num_docs = statistics.total_num_docs();
  const float average_fieldnorm = static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  float sum = 0.0f;
  for (const schema::Term& term : terms) sum = sum + idf(statistics.doc_freq(term), total_num_docs);
  return create(Explanation("idf", sum), average_fieldnorm);
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  if (boost == 1.0f) return *this;
  // The constructor derives the bound again for the new weight, while the table depends only on
  // the average and can be shared. The idf explanation stays unboosted.
  return Bm25Weight(idf_explain_, weight_ * boost, cache_, average_fieldnorm_);
}

float Bm25Weight::max_score_single_occurrence() const {
  if (std::isnan(weight_)) return weight_;
  if (weight_ <= 0.0f) return 0.0f;
  float best = 0.0f;
  for (const float c : *cache_) best = std::max(best, 1.0f / (c + 1.0f));
  return weight_ * best;
}

float Bm25Weight::stored_pair_bound(std::uint8_t fieldnorm_id, std::uint32_t term_freq, float segment_average) const {
  // Written as negated comparisons so that NaN also takes the fallback.
  if (!(weight_ > 0.0f) || !(segment_average > 0.0f) || !std::isfinite(segment_average)) return max_score_;
  // The writer's own arithmetic: the same float factor for the same average.
  const float t = static_cast<float>(term_freq);
  float factor = t / (cached_tf_component(fieldnorm::id_to_fieldnorm(fieldnorm_id), segment_average) + t);
  // A smaller or equal average here cannot lower any length component, so the factor already
  // bounds the block. A larger one can raise factors: length 12 with one occurrence goes from
  // 0.4545 at average 12 to 0.5714 at 24, below the scaled 0.909.
  if (average_fieldnorm_ > segment_average) {
    // c(avg) >= c(segment_average) × segment_average ÷ avg, so every factor
    // grows at most by that ratio; the margin covers the rounding of both
    // computations.
    factor = std::min(1.0f, factor * (average_fieldnorm_ / segment_average) * 1.0001f);
  } else if (!(average_fieldnorm_ <= segment_average)) {
    // Reached only when this weight's average is NaN, since neither comparison holds then.
    return max_score_;
  }
  return weight_ * factor;
}

Explanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const float t = static_cast<float>(term_freq);
  const float f = t / ((*cache_)[fieldnorm_id] + t);
  Explanation tf("freq / (freq + k1 * (1 - b + b * dl / avgdl))", f);
  tf.add_const("freq, occurrences of term within document", t);
  tf.add_const("k1, term saturation parameter", K1);
  tf.add_const("b, length normalization parameter", B);
  // This is the length decoded from the norm id, the one scoring uses, which may be below the
  // field's real length.
  tf.add_const("dl, length of field", static_cast<float>(fieldnorm::id_to_fieldnorm(fieldnorm_id)));
  tf.add_const("avgdl, average length of field", average_fieldnorm_);
  // weight_ includes any boost, so for a boosted weight this value is the product of the details
  // times the boost.
  Explanation result("TermQuery, product of...", weight_ * f);
  result.add_const("(K1+1)", 1.0f + K1);
  if (idf_explain_) result.add_detail(*idf_explain_);
  result.add_detail(std::move(tf));
  return result;
}

}  // namespace scrivel::query
