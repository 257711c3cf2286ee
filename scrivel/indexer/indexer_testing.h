// Test support: deletions that match fixed documents, and an in-memory
// index whose segments are written by the reader's test writer.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/query/vec_scorer_testing.h"
#include "scrivel/query/weight.h"
#include "scrivel/reader/segment_testing.h"
#include "scrivel/schema/schema.h"

namespace scrivel::indexer::testing {

// Matches the same documents in every segment (those below its max_doc).
class DocsWeight final : public query::Weight {
 public:
  explicit DocsWeight(std::vector<query::DocId> docs) : docs_(std::move(docs)) {}
  query::ScorerPtr scorer(const reader::SegmentReader& segment, query::Score) const override {
    std::vector<query::DocId> docs;
    for (const auto doc : docs_) {
      if (unchecked_ || doc < segment.max_doc()) docs.push_back(doc);
    }
    return query::testing::vec_scorer(std::move(docs));
  }
  query::Explanation explain(const reader::SegmentReader&, query::DocId) const override {
    return query::Explanation::new_with_string("docs", 1.0f);
  }
  // Hands out every document, also those past the segment's end, as a
  // damaged postings list would.
  DocsWeight& unchecked() {
    unchecked_ = true;
    return *this;
  }

 private:
  std::vector<query::DocId> docs_;
  bool unchecked_ = false;
};

inline query::WeightPtr matching(std::vector<query::DocId> docs) {
  return std::make_unique<DocsWeight>(std::move(docs));
}

// An index of one stored text field.
inline index::IndexBuilder ram_index_builder() {
  schema::SchemaBuilder builder;
  builder.add_text_field("title", schema::TextOptions().set_stored());
  return std::move(index::IndexBuilder().schema(builder.build()));
}

inline index::Index ram_index() { return ram_index_builder().create_in_ram(); }

// A complete segment of max_doc documents without postings.
inline index::SegmentMeta write_segment(const index::Index& index, std::uint32_t max_doc) {
  return reader::testing::SegmentFilesWriter(index, max_doc).finish();
}

}  // namespace scrivel::indexer::testing
