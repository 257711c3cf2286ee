// The documents of a required scorer, with the score of an optional scorer
// added where it matches too. The optional part moves only when a score is
// asked for.
#pragma once

#include <optional>
#include <type_traits>

#include "scrivel/query/score_combiner.h"

namespace scrivel::query {

template <typename C>
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(ScorerPtr req, ScorerPtr opt) : req_scorer_(std::move(req)), opt_scorer_(std::move(opt)) {}

  DocId advance() override {
    score_cache_.reset();
    return req_scorer_->advance();
  }
  DocId seek(DocId target) override {
    score_cache_.reset();
    return req_scorer_->seek(target);
  }
  docset::SeekDangerResult seek_danger(DocId target) override {
    score_cache_.reset();
    return req_scorer_->seek_danger(target);
  }
  std::size_t fill_buffer(std::span<DocId, docset::DOC_BUFFER_LEN> buffer) override {
    score_cache_.reset();
    return DocSet::fill_buffer(buffer);
  }
  std::uint32_t count(const docset::AliveBitSet& alive) override {
    score_cache_.reset();
    return DocSet::count(alive);
  }
  std::uint32_t count_including_deleted() override {
    score_cache_.reset();
    return DocSet::count_including_deleted();
  }
  DocId doc() const override { return req_scorer_->doc(); }
  std::uint32_t size_hint() const override { return req_scorer_->size_hint(); }
  std::uint64_t cost() const override { return req_scorer_->cost(); }

  Score score() override {
    if (score_cache_) return *score_cache_;
    const DocId d = req_scorer_->doc();
    Score s;
    if constexpr (std::is_same_v<C, DoNothingCombiner>) {
      if (opt_scorer_->doc() <= d) opt_scorer_->seek(d);
      s = 1.0f;
    } else {
      s = 0.0f + req_scorer_->score();
      if (opt_scorer_->doc() <= d && opt_scorer_->seek(d) == d) s = s + opt_scorer_->score();
    }
    score_cache_ = s;
    return s;
  }

 private:
  ScorerPtr req_scorer_;  // gives the documents
  ScorerPtr opt_scorer_;  // adds to the score
  std::optional<Score> score_cache_;  // score of the current document once computed
};

}  // namespace scrivel::query
