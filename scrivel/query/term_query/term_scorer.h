// The BM25 scorer of one term in one segment: walks the term's postings and
// scores each document from its term frequency and field norm. Its bounds
// (every score, each postings block) let the pruning loops skip what cannot
// reach the caller's threshold.
#pragma once

#include <cstdint>

#include "scrivel/fieldnorm/reader.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/query/block_max_scorer.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/explanation.h"

namespace scrivel::query {

class TermScorer final : public BlockMaxScorer {
 public:
  // similarity_weight carries the scorer's boost. real_norms: the norm
  // reader holds the segment's own field norms (not one constant id), so the
  // blocks' stored best pairs apply. segment_average: the field's average
  // length in this segment, as its writer computed it.
  TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorm_reader,
             Bm25Weight similarity_weight, bool real_norms, float segment_average);

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  docset::SeekDangerResult seek_danger(DocId target) override {
    return docset::seek_danger_by_seek(postings_, target);
  }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  std::uint64_t cost() const override { return postings_.cost(); }
  Score score() override { return similarity_weight_.score(fieldnorm_id(), term_freq()); }

  std::uint32_t term_freq() const { return postings_.term_freq(); }
  std::uint8_t fieldnorm_id() const { return fieldnorm_reader_.fieldnorm_id(doc()); }
  // The BM25 tree of the current document.
  Explanation explain() const { return similarity_weight_.explain(fieldnorm_id(), term_freq()); }

  Score max_score() const override { return max_score_; }
  void seek_block(DocId target) override { postings_.block_cursor().seek_block(target); }
  DocId last_doc_in_block() const override { return postings_.block_cursor().last_doc_in_block(); }
  Score block_max_score() override;
  bool reads_term_freqs() const override {
    return postings_.block_cursor().freq_reading_option() == postings::FreqReadingOption::ReadFreq;
  }

 private:
  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_weight_;
  bool real_norms_;
  float segment_average_;
  Score max_score_;  // derived from the three above and the postings' frequencies
};

// Single-term pruning: reports, in increasing order, the documents scoring
// strictly above the threshold in force, decoding only the postings blocks
// whose bound does not fall below it. The callback returns the new
// threshold.
template <typename Callback>
void block_wand_single_scorer(TermScorer& scorer, Score threshold, Callback&& callback) {
  DocId doc = scorer.doc();
  for (;;) {
    // A NaN bound compares false and never skips.
    while (scorer.block_max_score() < threshold) {
      const DocId last = scorer.last_doc_in_block();
      if (last == END_OF_DOCS) return;
      doc = last + 1;
      scorer.seek_block(doc);
    }
    doc = scorer.seek(doc);
    if (doc == END_OF_DOCS) return;
    for (;;) {
      const Score s = scorer.score();
      if (s > threshold) threshold = callback(doc, s);
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == END_OF_DOCS) return;
    }
    ++doc;
    scorer.seek_block(doc);
  }
}

}  // namespace scrivel::query
