// Multiplying the scores of a query, a weight or the match-all scorer.
#pragma once

#include <string>

#include "scrivel/query/all_query.h"

namespace scrivel::query {

// The shortest decimal form that reads back as the same float ("2" for 2.0).
std::string shortest_float_text(float value);

// The match-all scorer with a boost other than 1.0: every document scores
// the boost.
class BoostScorer final : public Scorer {
 public:
  BoostScorer(AllScorer underlying, Score boost) : underlying_(underlying), boost_(boost) {}

  DocId advance() override { return underlying_.advance(); }
  DocId seek(DocId target) override { return underlying_.seek(target); }
  std::size_t fill_buffer(std::span<DocId, docset::DOC_BUFFER_LEN> buffer) override {
    return underlying_.fill_buffer(buffer);
  }
  DocId doc() const override { return underlying_.doc(); }
  std::uint32_t size_hint() const override { return underlying_.size_hint(); }
  std::uint64_t cost() const override { return underlying_.cost(); }
  std::uint32_t count_including_deleted() override { return underlying_.count_including_deleted(); }
  Score score() override { return boost_; }

 private:
  AllScorer underlying_;
  Score boost_;
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(WeightPtr weight, Score boost) : weight_(std::move(weight)), boost_(boost) {}
  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override {
    return weight_->scorer(segment, boost * boost_);
  }
  Explanation explain(const SegmentReader& segment, DocId doc) const override;
  std::uint32_t count(const SegmentReader& segment) const override { return weight_->count(segment); }

 private:
  WeightPtr weight_;
  Score boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(QueryPtr query, Score boost) : query_(std::move(query)), boost_(boost) {}
  QueryPtr box_clone() const override { return std::make_unique<BoostQuery>(query_->box_clone(), boost_); }
  std::string debug_text() const override;
  // With scoring disabled the boost is dropped: the inner weight itself.
  WeightPtr weight(const EnableScoring& enable_scoring) const override;
  void query_terms(const TermVisitor& visitor) const override { query_->query_terms(visitor); }

  const Query& query() const { return *query_; }
  Score boost() const { return boost_; }

 private:
  QueryPtr query_;
  Score boost_;
};

}  // namespace scrivel::query
