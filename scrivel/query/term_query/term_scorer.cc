#include "scrivel/query/term_query/term_scorer.h"

#include <utility>

namespace scrivel::query {
namespace {

// What the postings ask of a weight to bound their blocks: the scorer's
// own weight for exact scores, its bounds for the rest.
struct BlockBounds {
  const Bm25Weight& weight;
  Score max;
  bool real_norms;
  float segment_average;

  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    return weight.score(fieldnorm_id, term_freq);
  }
  float max_score() const { return max; }
  float stored_pair_bound(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    // A constant norm id for every document makes the stored pair, chosen
    // under the real lengths, meaningless.
    if (!real_norms) return max;
    return std::min(max, weight.stored_pair_bound(fieldnorm_id, term_freq, segment_average));
  }
};

}  // namespace

TermScorer::TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorm_reader,
                       Bm25Weight similarity_weight, bool real_norms, float segment_average)
    : postings_(std::move(postings)),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_weight_(std::move(similarity_weight)),
      real_norms_(real_norms),
      segment_average_(segment_average) {
  if (!reads_term_freqs()) {
    // Every frequency reads as 1.
    max_score_ = similarity_weight_.max_score_single_occurrence();
  } else if (real_norms_) {
    // A term occurs at most as often as its field is long.
    max_score_ = similarity_weight_.max_score();
  } else {
    // One constant id with any frequency: only the weight bounds it.
    max_score_ = similarity_weight_.max_score_without_norms();
  }
}

Score TermScorer::block_max_score() {
  return postings_.block_cursor().block_max_score(
      fieldnorm_reader_, BlockBounds{similarity_weight_, max_score_, real_norms_, segment_average_});
}

}  // namespace scrivel::query
