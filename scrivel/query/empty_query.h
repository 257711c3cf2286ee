// The query, weight and scorer that match nothing.
#pragma once

#include "scrivel/query/query.h"

namespace scrivel::query {

// Stands at END_OF_DOCS from construction and holds no state, so no call can change what it
// answers.
class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return END_OF_DOCS; }
  DocId seek(DocId) override { return END_OF_DOCS; }
  // The bound never falls below the target: target 5 gets END_OF_DOCS, while a target at or beyond
  // END_OF_DOCS is handed back itself.
  docset::SeekDangerResult seek_danger(DocId target) override {
    return docset::SeekDangerResult::lower_bound(target >= END_OF_DOCS ? target : END_OF_DOCS);
  }
  // Leaves the buffer untouched; a count below DOC_BUFFER_LEN tells a batch loop that the walk is
  // over.
  std::size_t fill_buffer(std::span<DocId, docset::DOC_BUFFER_LEN>) override { return 0; }
  DocId doc() const override { return END_OF_DOCS; }
  std::uint32_t size_hint() const override { return 0; }
  std::uint64_t cost() const override { return 0; }
  std::uint32_t count(const docset::AliveBitSet&) override { return 0; }
  std::uint32_t count_including_deleted() override { return 0; }
  Score score() override { return 0.0f; }
};

// Apart from scorer(), the methods answer without building a scorer or reading the segment.
// explain() throws for every document, since none can match.
class EmptyWeight final : public Weight {
 public:
  ScorerPtr scorer(const SegmentReader&, Score) const override { return std::make_unique<EmptyScorer>(); }
  Explanation explain(const SegmentReader&, DocId doc) const override { throw does_not_match(doc); }
  std::uint32_t count(const SegmentReader&) const override { return 0; }
  void for_each(const SegmentReader&, const ScoredDocCallback&) const override {}
  void for_each_pruning(Score, const SegmentReader&, const PruningCallback&) const override {}
};

class EmptyQuery final : public Query {
 public:
  QueryPtr box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string debug_text() const override { return "EmptyQuery"; }
  WeightPtr weight(const EnableScoring&) const override { return std::make_unique<EmptyWeight>(); }
  // Known without visiting the searcher's segments.
  std::uint64_t count(const Searcher&, const schema::Schema&) const override { return 0; }
};

}  // namespace scrivel::query
