// What pruning needs of a term's scorer besides its documents and scores:
// a bound of every score it can return and per-block bounds read from the
// postings' skip data. The term scorer over a segment's postings implements
// it; the boolean weight recognises its scorers by this type.
#pragma once

#include "scrivel/query/scorer.h"

namespace scrivel::query {

class BlockMaxScorer : public Scorer {
 public:
  // An upper bound of every score this scorer returns.
  virtual Score max_score() const = 0;
  // Moves the skip position to the block that can hold target without
  // decoding it; doc() does not change. The next seek starts from there.
  virtual void seek_block(DocId target) = 0;
  // Last document of the block at the skip position; END_OF_DOCS for the
  // final, shorter block.
  virtual DocId last_doc_in_block() const = 0;
  // An upper bound of the score of every document of the block at the skip
  // position.
  virtual Score block_max_score() = 0;
  // True when the postings read term frequencies (the scores are real).
  virtual bool reads_term_freqs() const = 0;
};

}  // namespace scrivel::query
