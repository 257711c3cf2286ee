// Searcher: one immutable view of an index: the segment and document-store
// readers of every segment that "meta.json" listed when it was built, in that
// order, labelled with its generation. Copies share the view; it lives, with
// every file it keeps open, until the last copy goes. Any number of threads
// may use one searcher.
//
// Searching (query, weight, collector) belongs to the query layer; a
// searcher gives it the segments and the collection statistics. The search
// members below are declared here over any query, collector and scoring
// types and defined in scrivel/query/searcher_search.h, which their callers
// include.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "scrivel/common/doc_id.h"
#include "scrivel/core/executor.h"
#include "scrivel/index/index.h"
#include "scrivel/reader/searcher_generation.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/schema.h"
#include "scrivel/schema/term.h"
#include "scrivel/store/store_reader.h"

namespace scrivel::reader {

class SearcherInner {
 public:
  // Opens one store reader per segment reader, keeping `doc_store_cache_num_blocks`
  // blocks each. Throws ScrivelError (IoError).
  SearcherInner(index::Index index, std::vector<SegmentReader> segment_readers, TrackedGeneration generation,
                std::size_t doc_store_cache_num_blocks);
  // The same, taking the store reader of position i from `reused_stores[i]`
  // where that is present (a reader of the same segment files, whose block
  // cache it then shares) and opening the others.
  SearcherInner(index::Index index, std::vector<SegmentReader> segment_readers,
                std::vector<std::optional<store::StoreReader>> reused_stores, TrackedGeneration generation,
                std::size_t doc_store_cache_num_blocks);

  const schema::Schema& schema() const { return schema_; }
  const index::Index& index() const { return index_; }
  const std::vector<SegmentReader>& segment_readers() const { return segment_readers_; }
  const std::vector<store::StoreReader>& store_readers() const { return store_readers_; }
  const SearcherGeneration& generation() const { return *generation_; }

 private:
  const schema::Schema schema_;
  const index::Index index_;
  const std::vector<SegmentReader> segment_readers_;   // position = segment ordinal
  std::vector<store::StoreReader> store_readers_;      // one per segment reader, same position
  const TrackedGeneration generation_;                 // listed while this view lives
};

class Searcher {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  const schema::Schema& schema() const { return inner_->schema(); }
  const index::Index& index() const { return inner_->index(); }
  const std::vector<SegmentReader>& segment_readers() const { return inner_->segment_readers(); }
  // An ordinal beyond the segments is a caller's error (Panic).
  const SegmentReader& segment_reader(std::uint32_t segment_ord) const;
  const SearcherGeneration& generation() const { return inner_->generation(); }
  const std::shared_ptr<const SearcherInner>& inner() const { return inner_; }

  // The stored document. Throws ScrivelError as the store reader reports;
  // an ordinal beyond the segments is a caller's error (Panic).
  schema::document::CompactDoc doc(common::DocAddress address) const;

  // Builds the query's weight once with the scoring mode and collects every
  // segment with the executor, in segment order; the collector merges the
  // segments' results. Throws ScrivelError: the weight's, or the first
  // segment's error as the executor reports it.
  template <class Query, class Collector, class EnableScoring>
  auto search_with_executor(const Query& query, const Collector& collector, const core::Executor& executor,
                            const EnableScoring& enable_scoring) const;
  // The same with scoring enabled, the BM25 statistics read from
  // `statistics`, on the index's executor.
  template <class Query, class Collector, class StatisticsProvider>
  auto search_with_statistics_provider(const Query& query, const Collector& collector,
                                       const StatisticsProvider& statistics) const;

  // Collection statistics, as BM25 reads them.
  // Tokens of the field over every segment. Throws ScrivelError.
  std::uint64_t total_num_tokens(schema::Field field) const;
  // Documents over every segment, deleted ones included.
  std::uint64_t total_num_docs() const;
  // Documents holding the term over every segment. Throws ScrivelError.
  std::uint64_t doc_freq(const schema::Term& term) const;

 private:
  std::shared_ptr<const SearcherInner> inner_;  // never null
};

}  // namespace scrivel::reader
