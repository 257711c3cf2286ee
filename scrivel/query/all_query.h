// The match-all query: every document of a segment, deleted ones included
// (counting checks the alive bits), each scoring 1.0.
#pragma once

#include "scrivel/query/query.h"

namespace scrivel::query {

class AllScorer final : public Scorer {
 public:
  explicit AllScorer(DocId max_doc) : doc_(max_doc == 0 ? END_OF_DOCS : 0), max_doc_(max_doc) {}

  DocId advance() override { return doc_ = (doc_ + 1 < max_doc_ && doc_ != END_OF_DOCS) ? doc_ + 1 : END_OF_DOCS; }
  // Not compared with the current document: callers pass targets at or above it.
  DocId seek(DocId target) override { return doc_ = target < max_doc_ ? target : END_OF_DOCS; }
  std::size_t fill_buffer(std::span<DocId, docset::DOC_BUFFER_LEN> buffer) override;
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return max_doc_; }
  std::uint64_t cost() const override { return max_doc_; }
  std::uint32_t count_including_deleted() override;
  Score score() override { return 1.0f; }

 private:
  DocId doc_;      // current document
  DocId max_doc_;  // documents of the segment, deleted ones included
};

class AllWeight final : public Weight {
 public:
  // An AllScorer, wrapped in a BoostScorer unless boost is exactly 1.0.
  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override;
  Explanation explain(const SegmentReader& segment, DocId doc) const override;
};

class AllQuery final : public Query {
 public:
  QueryPtr box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug_text() const override { return "AllQuery"; }
  WeightPtr weight(const EnableScoring&) const override { return std::make_unique<AllWeight>(); }
};

}  // namespace scrivel::query
