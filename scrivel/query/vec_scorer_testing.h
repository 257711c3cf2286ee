// Test fixtures: a scorer over a sorted list of documents with given scores,
// and in-memory segments of empty documents with searchers over them.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/query/segment_view.h"
#include "scrivel/reader/segment_reader.h"
#include "scrivel/reader/segment_testing.h"
#include "scrivel/query/weight.h"

namespace scrivel::query::testing {

class VecScorer final : public Scorer {
 public:
  // docs strictly increasing; scores empty (all 1.0) or one per document.
  explicit VecScorer(std::vector<DocId> docs, std::vector<Score> scores = {}, std::uint64_t cost = UINT64_MAX)
      : docs_(std::move(docs)), scores_(std::move(scores)), cost_(cost) {}

  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : END_OF_DOCS; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  std::uint64_t cost() const override { return cost_ == UINT64_MAX ? docs_.size() : cost_; }
  Score score() override { return scores_.empty() ? 1.0f : scores_[pos_]; }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  std::uint64_t cost_;
  std::size_t pos_ = 0;
};

inline ScorerPtr vec_scorer(std::vector<DocId> docs, std::vector<Score> scores = {}) {
  return std::make_unique<VecScorer>(std::move(docs), std::move(scores));
}

// A real segment of max_doc empty documents, `deleted` marked deleted,
// written to an in-memory index of its own. Converts to its reader.
class RamSegment {
 public:
  explicit RamSegment(DocId max_doc, const std::vector<DocId>& deleted = {})
      : reader_(open(max_doc, deleted)) {}
  operator const reader::SegmentReader&() const { return reader_; }
  const reader::SegmentReader& reader() const { return reader_; }

 private:
  static reader::SegmentReader open(DocId max_doc, const std::vector<DocId>& deleted) {
    index::Index index = index::IndexBuilder().schema(schema::SchemaBuilder().build()).create_in_ram();
    reader::testing::SegmentFilesWriter writer(index, max_doc);
    return reader::SegmentReader::open(index.segment(writer.finish(deleted)));
  }
  reader::SegmentReader reader_;
};

class RamSearcher final : public SearcherView {
 public:
  explicit RamSearcher(std::vector<RamSegment> segments) : segments_(std::move(segments)) {}
  std::size_t num_segments() const override { return segments_.size(); }
  const SegmentReader& segment(std::size_t ord) const override { return segments_[ord]; }

 private:
  std::vector<RamSegment> segments_;
};

// Walks a doc set with advance to the end.
inline std::vector<DocId> drain(docset::DocSet& set) {
  std::vector<DocId> out;
  for (DocId d = set.doc(); d != END_OF_DOCS; d = set.advance()) out.push_back(d);
  return out;
}

}  // namespace scrivel::query::testing
