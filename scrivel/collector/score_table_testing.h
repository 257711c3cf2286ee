// Test support for collectors: a query whose scores per segment are given
// in a table, the segments told apart by their document count.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/query/query.h"
#include "scrivel/query/vec_scorer_testing.h"

namespace scrivel::collector::testing {

// By a segment's max_doc, its matching documents and their scores in
// increasing document order.
using ScoreTable = std::map<query::DocId, std::vector<std::pair<query::DocId, query::Score>>>;

class TableWeight final : public query::Weight {
 public:
  explicit TableWeight(ScoreTable table) : table_(std::move(table)) {}
  // Throws std::out_of_range for a segment the table does not know.
  query::ScorerPtr scorer(const query::SegmentReader& segment, query::Score) const override {
    std::vector<query::DocId> docs;
    std::vector<query::Score> scores;
    for (const auto& [d, s] : table_.at(segment.max_doc())) {
      docs.push_back(d);
      scores.push_back(s);
    }
    return std::make_unique<query::testing::VecScorer>(docs, scores);
  }
  query::Explanation explain(const query::SegmentReader&, query::DocId doc) const override {
    throw query::does_not_match(doc);
  }

 private:
  ScoreTable table_;
};

class TableQuery final : public query::Query {
 public:
  explicit TableQuery(ScoreTable table) : table_(std::move(table)) {}
  query::QueryPtr box_clone() const override { return std::make_unique<TableQuery>(table_); }
  std::string debug_text() const override { return "Table"; }
  query::WeightPtr weight(const query::EnableScoring&) const override {
    return std::make_unique<TableWeight>(table_);
  }

 private:
  ScoreTable table_;
};

}  // namespace scrivel::collector::testing
