// What to find, independent of any index: compiled into a Weight for one
// searcher and one scoring mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "scrivel/common/doc_id.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/weight.h"
#include "scrivel/reader/searcher.h"
#include "scrivel/schema/schema.h"

namespace scrivel::query {

using common::DocAddress;
using reader::Searcher;

// The scoring switch handed to Query::weight. Its pointers borrow objects
// that outlive the call.
class EnableScoring {
 public:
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
  const Bm25StatisticsProvider* statistics_provider() const { return statistics_; }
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
