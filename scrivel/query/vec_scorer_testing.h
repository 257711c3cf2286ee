// Test fixtures: a scorer over a sorted list of documents with given scores,
// and in-memory segments of empty documents with searchers over them.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/reader/index_reader.h"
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

// Writes a segment of max_doc empty documents, `deleted` marked deleted, into
// an in-memory index.
inline index::SegmentMeta write_empty_segment(const index::Index& index, DocId max_doc,
                                              const std::vector<DocId>& deleted) {
  return reader::testing::SegmentFilesWriter(index, max_doc).finish(deleted);
}

inline index::Index empty_schema_index() {
  return index::IndexBuilder().schema(schema::SchemaBuilder().build()).create_in_ram();
}

// A real segment of max_doc empty documents in an in-memory index of its
// own. Converts to its reader.
class RamSegment {
 public:
  explicit RamSegment(DocId max_doc, std::vector<DocId> deleted = {})
      : max_doc_(max_doc), deleted_(std::move(deleted)), reader_(open(max_doc_, deleted_)) {}
  operator const reader::SegmentReader&() const { return reader_; }
  const reader::SegmentReader& reader() const { return reader_; }
  DocId max_doc() const { return max_doc_; }
  const std::vector<DocId>& deleted() const { return deleted_; }

 private:
  static reader::SegmentReader open(DocId max_doc, const std::vector<DocId>& deleted) {
    const index::Index index = empty_schema_index();
    return reader::SegmentReader::open(index.segment(write_empty_segment(index, max_doc, deleted)));
  }
  DocId max_doc_;
  std::vector<DocId> deleted_;
  reader::SegmentReader reader_;
};

// A searcher over segments like the given ones, in that order, committed to
// an in-memory index. Converts to the searcher.
class RamSearcher {
 public:
  explicit RamSearcher(const std::vector<RamSegment>& segments) : searcher_(open(segments)) {}
  operator const reader::Searcher&() const { return searcher_; }
  const reader::Searcher& searcher() const { return searcher_; }
  const reader::SegmentReader& segment(std::uint32_t ord) const { return searcher_.segment_reader(ord); }

 private:
  static reader::Searcher open(const std::vector<RamSegment>& segments) {
    const index::Index index = empty_schema_index();
    std::vector<index::SegmentMeta> metas;
    for (const RamSegment& s : segments) metas.push_back(write_empty_segment(index, s.max_doc(), s.deleted()));
    reader::testing::commit(index, std::move(metas), 1);
    return reader::IndexReaderBuilder(index).reload_policy(reader::ReloadPolicy::Manual).try_into().searcher();
  }
  reader::Searcher searcher_;
};

// Walks a doc set with advance to the end.
inline std::vector<DocId> drain(docset::DocSet& set) {
  std::vector<DocId> out;
  for (DocId d = set.doc(); d != END_OF_DOCS; d = set.advance()) out.push_back(d);
  return out;
}

}  // namespace scrivel::query::testing
