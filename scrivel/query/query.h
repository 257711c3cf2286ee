// What to find, independent of any index: compiled into a Weight for one
// searcher and one scoring mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "scrivel/common/doc_id.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/weight.h"
#include "scrivel/reader/searcher.h"
#include "scrivel/schema/schema.h"

namespace scrivel::query {

using common::DocAddress;
using reader::Searcher;

// The searcher's collection statistics as BM25 reads them. The searcher must
// outlive the adapter.
class SearcherStatistics final : public Bm25StatisticsProvider {
 public:
  explicit SearcherStatistics(const reader::Searcher& searcher) : searcher_(&searcher) {}
  std::uint64_t total_num_tokens(schema::Field field) const override { return searcher_->total_num_tokens(field); }
  std::uint64_t total_num_docs() const override { return searcher_->total_num_docs(); }
  std::uint64_t doc_freq(const schema::Term& term) const override { return searcher_->doc_freq(term); }
  const reader::Searcher* counted_searcher() const override { return searcher_; }

 private:
  const reader::Searcher* searcher_;  // never null
};

// The scoring switch handed to Query::weight. Its pointers borrow objects
// that outlive the call.
class EnableScoring {
 public:
  // Scoring with the searcher's own collection statistics.
  static EnableScoring enabled_from_searcher(const Searcher& searcher) {
    EnableScoring scoring(true, nullptr, &searcher, &searcher.schema());
    scoring.searcher_statistics_.emplace(searcher);
    return scoring;
  }
  // The searcher must also provide the BM25 statistics.
  static EnableScoring enabled_from_statistics_provider(const Bm25StatisticsProvider& statistics,
                                                        const Searcher& searcher, const schema::Schema& schema) {
    return EnableScoring(true, &statistics, &searcher, &schema);
  }
  static EnableScoring disabled_from_schema(const schema::Schema& schema) {
    return EnableScoring(false, nullptr, nullptr, &schema);
  }
  static EnableScoring disabled_from_searcher(const Searcher& searcher, const schema::Schema& schema) {
    return EnableScoring(false, nullptr, &searcher, &schema);
  }

  bool is_scoring_enabled() const { return enabled_; }
  // Non-null exactly when scoring is enabled.
  const Bm25StatisticsProvider* statistics_provider() const {
    if (statistics_ != nullptr) return statistics_;
    return searcher_statistics_ ? &*searcher_statistics_ : nullptr;
  }
  // Always set when scoring is enabled; optional otherwise.
  const Searcher* searcher() const { return searcher_; }
  const schema::Schema& schema() const { return *schema_; }

 private:
  EnableScoring(bool enabled, const Bm25StatisticsProvider* statistics, const Searcher* searcher,
                const schema::Schema* schema)
      : enabled_(enabled), statistics_(statistics), searcher_(searcher), schema_(schema) {}

  bool enabled_;
  const Bm25StatisticsProvider* statistics_;
  const Searcher* searcher_;
  const schema::Schema* schema_;
  // The provider of enabled_from_searcher(), kept here so that copies stay
  // valid on their own.
  std::optional<SearcherStatistics> searcher_statistics_;
};

// Receives each term a query looks for, and whether it needs its positions.
using TermVisitor = std::function<void(const schema::Term&, bool)>;

class Query;
using QueryPtr = std::unique_ptr<Query>;

class Query {
 public:
  virtual ~Query() = default;
  virtual QueryPtr box_clone() const = 0;
  virtual std::string debug_text() const = 0;
  virtual WeightPtr weight(const EnableScoring& enable_scoring) const = 0;
  // Compiles with scoring enabled, then explains the document in its segment.
  // The address must name one of the searcher's segments (else
  // InvalidArgument).
  virtual Explanation explain(const Bm25StatisticsProvider& statistics, const Searcher& searcher,
                              const schema::Schema& schema, DocAddress address) const;
  // Alive matching documents over all segments, compiled without scoring.
  virtual std::uint64_t count(const Searcher& searcher, const schema::Schema& schema) const;
  virtual void query_terms(const TermVisitor& visitor) const;
};

}  // namespace scrivel::query
