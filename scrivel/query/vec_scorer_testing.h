// Test fixtures: a scorer over a sorted list of documents with given scores,
// and segments and searchers that are nothing but counts and alive bits.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "scrivel/query/segment_view.h"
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

// The stored form of a bit set over max_doc documents, alive where alive(d).
template <typename F>
docset::AliveBitSet make_alive_bitset(DocId max_doc, F&& alive) {
  std::vector<std::uint8_t> bytes(4 + 8 * ((max_doc + 63) / 64), 0);
  std::memcpy(bytes.data(), &max_doc, 4);
  for (DocId d = 0; d < max_doc; ++d) {
    if (alive(d)) bytes[4 + d / 8] |= static_cast<std::uint8_t>(1u << (d % 8));
  }
  return docset::AliveBitSet::open(common::SharedBytes::from_vec(std::move(bytes)));
}

class FakeSegment final : public SegmentView {
 public:
  explicit FakeSegment(DocId max_doc) : max_doc_(max_doc), num_docs_(max_doc) {}
  FakeSegment(DocId max_doc, const std::vector<DocId>& deleted) : max_doc_(max_doc) {
    alive_ = std::make_shared<const docset::AliveBitSet>(make_alive_bitset(
        max_doc, [&](DocId d) { return std::find(deleted.begin(), deleted.end(), d) == deleted.end(); }));
    num_docs_ = static_cast<DocId>(alive_->len());
  }
  DocId max_doc() const override { return max_doc_; }
  DocId num_docs() const override { return num_docs_; }
  const docset::AliveBitSet* alive_bitset() const override { return alive_.get(); }
  // The index given for the field, else one without terms.
  std::shared_ptr<const InvertedIndexView> inverted_index(schema::Field field) const override {
    const auto it = indexes_.find(field);
    return it != indexes_.end() ? it->second : std::make_shared<EmptyIndex>();
  }
  void set_inverted_index(schema::Field field, std::shared_ptr<const InvertedIndexView> index) {
    indexes_[field] = std::move(index);
  }

 private:
  class EmptyIndex final : public InvertedIndexView {
   public:
    const termdict::TermDictionary& terms() const override { return dictionary_; }
    postings::BlockSegmentPostings read_block_postings_basic(const termdict::TermInfo&) const override {
      return postings::BlockSegmentPostings::empty();
    }

   private:
    termdict::TermDictionary dictionary_ = termdict::TermDictionary::empty();
  };

  DocId max_doc_;
  DocId num_docs_;
  std::shared_ptr<const docset::AliveBitSet> alive_;  // null without deletes
  std::map<schema::Field, std::shared_ptr<const InvertedIndexView>> indexes_;
};

class FakeSearcher final : public SearcherView {
 public:
  explicit FakeSearcher(std::vector<FakeSegment> segments) : segments_(std::move(segments)) {}
  std::size_t num_segments() const override { return segments_.size(); }
  const SegmentView& segment(std::size_t ord) const override { return segments_[ord]; }

 private:
  std::vector<FakeSegment> segments_;
};

// Walks a doc set with advance to the end.
inline std::vector<DocId> drain(docset::DocSet& set) {
  std::vector<DocId> out;
  for (DocId d = set.doc(); d != END_OF_DOCS; d = set.advance()) out.push_back(d);
  return out;
}

}  // namespace scrivel::query::testing
