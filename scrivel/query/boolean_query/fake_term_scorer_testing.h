// Test fixture: a block-max scorer over a list of documents and scores cut
// into blocks of four, the last shorter block reporting END_OF_DOCS as its
// last document, as postings do.
#pragma once

#include <algorithm>
#include <vector>

#include "scrivel/query/block_max_scorer.h"

namespace scrivel::query::testing {

class FakeTermScorer final : public BlockMaxScorer {
 public:
  static constexpr std::size_t BLOCK = 4;

  // score_calls, when given, counts the score() calls and must outlive the
  // scorer.
  FakeTermScorer(std::vector<DocId> docs, std::vector<Score> scores, int* score_calls = nullptr)
      : docs_(std::move(docs)), scores_(std::move(scores)), score_calls_(score_calls) {}

  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId seek(DocId target) override {
    if (doc() >= target) return doc();
    pos_ = static_cast<std::size_t>(std::lower_bound(docs_.begin(), docs_.end(), target) - docs_.begin());
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : END_OF_DOCS; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  Score score() override {
    if (score_calls_ != nullptr) ++*score_calls_;
    return scores_[pos_];
  }

  Score max_score() const override {
    Score best = 0.0f;
    for (const Score s : scores_) best = std::max(best, s);
    return best;
  }
  void seek_block(DocId target) override {
    const std::size_t at =
        static_cast<std::size_t>(std::lower_bound(docs_.begin(), docs_.end(), target) - docs_.begin());
    block_ = at / BLOCK;
  }
  DocId last_doc_in_block() const override {
    const std::size_t end = (block_ + 1) * BLOCK;
    return end <= docs_.size() ? docs_[end - 1] : END_OF_DOCS;
  }
  Score block_max_score() override {
    Score best = 0.0f;
    for (std::size_t i = block_ * BLOCK; i < std::min(docs_.size(), (block_ + 1) * BLOCK); ++i) {
      best = std::max(best, scores_[i]);
    }
    return best;
  }
  bool reads_term_freqs() const override { return true; }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  int* score_calls_;
  std::size_t pos_ = 0;
  std::size_t block_ = 0;  // skip position
};

}  // namespace scrivel::query::testing
