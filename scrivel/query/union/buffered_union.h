// OR of several doc sets: members are drained into a window of 4096
// document ids marked in 64 words and scored in per-document slots, and the
// window is then handed out in order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/query/score_combiner.h"
#include "scrivel/query/size_hint.h"

namespace scrivel::query {

inline constexpr DocId UNION_HORIZON = 4096;

// M: owned scorers or term scorers held by value; C: the score combiner.
template <typename M, typename C>
class BufferedUnionScorer final : public Scorer {
 public:
  static constexpr std::size_t NUM_WORDS = UNION_HORIZON / 64;

  // Stands on the first document of any member, or END_OF_DOCS.
  static std::unique_ptr<BufferedUnionScorer> build(std::vector<M> members, const std::function<C()>& combiner_fn,
                                                    std::uint32_t num_docs) {
    std::erase_if(members, [](const M& m) { return member_ref(m).doc() == END_OF_DOCS; });
    return std::unique_ptr<BufferedUnionScorer>(new BufferedUnionScorer(std::move(members), combiner_fn(), num_docs));
  }

  DocId advance() override {
    if (advance_buffered()) return doc_;
    if (!refill()) return doc_ = END_OF_DOCS;
    advance_buffered();
    return doc_;
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const DocId gap = target - window_start_doc_;
    if (gap < UNION_HORIZON) {
      const std::size_t w = gap / 64;
      drop_pending(bucket_idx_, w);
      bucket_idx_ = w;
      DocId d;
      do {
        d = advance();
      } while (d < target);
      return d;
    }
    drop_pending(bucket_idx_, NUM_WORDS);
    bucket_idx_ = NUM_WORDS;
    for (std::size_t i = 0; i < docsets_.size();) {
      auto& member = member_ref(docsets_[i]);
      if (member.doc() < target) member.seek(target);
      if (member.doc() == END_OF_DOCS) {
        remove_member(i);
      } else {
        ++i;
      }
    }
    if (!refill()) return doc_ = END_OF_DOCS;
    return advance();
  }

  docset::SeekDangerResult seek_danger(DocId target) override {
    if (target >= END_OF_DOCS) return docset::SeekDangerResult::lower_bound(END_OF_DOCS);
    // A target not above the current document is answered where the union
    // stands: the members lie beyond the window and know nothing of it.
    if (target <= doc_) {
      return target == doc_ ? docset::SeekDangerResult::found() : docset::SeekDangerResult::lower_bound(doc_);
    }
    if (target - window_start_doc_ < UNION_HORIZON) {
      const DocId d = seek(target);
      return d == target ? docset::SeekDangerResult::found() : docset::SeekDangerResult::lower_bound(d);
    }
    DocId bound = END_OF_DOCS;
    bool found = false;
    std::size_t probed = 0;
    for (; probed < docsets_.size(); ++probed) {
      const docset::SeekDangerResult r = member_ref(docsets_[probed]).seek_danger(target);
      if (r.is_found()) {
        found = true;
        break;
      }
      bound = std::min(bound, r.bound);
    }
    // A member that answered with a lower bound may stand on a position that
    // is not one of its documents (an intersection reports its leader's):
    // bring it back to a document of its own before the window can fold it.
    for (std::size_t i = 0; i < probed; ++i) {
      auto& member = member_ref(docsets_[i]);
      member.seek(std::max(target, member.doc()));
    }
    if (!found) return docset::SeekDangerResult::lower_bound(bound);
    seek(target);
    return docset::SeekDangerResult::found();
  }

  std::size_t fill_buffer(std::span<DocId, docset::DOC_BUFFER_LEN> buffer) override {
    if (doc_ == END_OF_DOCS) return 0;
    buffer[0] = doc_;
    std::size_t n = 1;
    for (;;) {
      if (bucket_idx_ == NUM_WORDS) {
        if (!refill()) {
          doc_ = END_OF_DOCS;
          return n;
        }
        continue;
      }
      std::uint64_t word = bitsets_[bucket_idx_].bits;
      while (word != 0) {
        const DocId d = window_start_doc_ + static_cast<DocId>(64 * bucket_idx_ + std::countr_zero(word));
        word &= word - 1;
        if (n == docset::DOC_BUFFER_LEN) {
          doc_ = d;
          bitsets_[bucket_idx_].bits = word;
          return n;
        }
        buffer[n++] = d;
        doc_ = d;
      }
      bitsets_[bucket_idx_].bits = 0;
      ++bucket_idx_;
    }
  }

  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override {
    std::vector<std::uint32_t> hints;
    hints.reserve(docsets_.size());
    for (const M& m : docsets_) hints.push_back(member_ref(m).size_hint());
    return size_hint::estimate_union(hints, num_docs_);
  }
  std::uint64_t cost() const override {
    std::uint64_t total = 0;
    for (const M& m : docsets_) total += member_ref(m).cost();
    return total;
  }
  std::uint32_t count_including_deleted() override {
    if (doc_ == END_OF_DOCS) return 0;
    std::uint32_t n = 1;
    for (std::size_t w = bucket_idx_; w < NUM_WORDS; ++w) n += bitsets_[w].len();
    for (;;) {
      for (common::TinySet& word : bitsets_) word.clear();
      if (!refill()) break;
      for (const common::TinySet& word : bitsets_) n += word.len();
    }
    bucket_idx_ = NUM_WORDS;
    doc_ = END_OF_DOCS;
    return n;
  }
  Score score() override { return score_; }

 private:
  BufferedUnionScorer(std::vector<M> members, C combiner, std::uint32_t num_docs)
      : docsets_(std::move(members)), scores_(UNION_HORIZON, combiner), num_docs_(num_docs) {
    if (refill()) {
      advance();
    } else {
      doc_ = END_OF_DOCS;
    }
  }

  void remove_member(std::size_t i) {
    if (i + 1 != docsets_.size()) docsets_[i] = std::move(docsets_.back());
    docsets_.pop_back();
  }

  // Drains every member up to the horizon of a window starting at the
  // smallest member document; false when no member is left.
  bool refill() {
    if (docsets_.empty()) return false;
    DocId m = END_OF_DOCS;
    for (const M& member : docsets_) m = std::min(m, member_ref(member).doc());
    window_start_doc_ = m;
    doc_ = m;
    bucket_idx_ = 0;
    const DocId horizon = m + UNION_HORIZON;
    for (std::size_t i = 0; i < docsets_.size();) {
      auto& member = member_ref(docsets_[i]);
      const DocId d = member.doc();
      if (d >= horizon) {
        ++i;
        continue;
      }
      const DocId delta = d - m;
      bitsets_[delta / 64].insert_mut(delta % 64);
      scores_[delta].update(member);
      if (member.advance() == END_OF_DOCS) remove_member(i);
    }
    return true;
  }

  bool advance_buffered() {
    while (bucket_idx_ < NUM_WORDS) {
      if (const std::optional<std::uint32_t> b = bitsets_[bucket_idx_].pop_lowest()) {
        const std::size_t i = 64 * bucket_idx_ + *b;
        doc_ = window_start_doc_ + static_cast<DocId>(i);
        score_ = scores_[i].score();
        scores_[i].clear();
        return true;
      }
      ++bucket_idx_;
    }
    return false;
  }

  // Forgets the pending documents of words [from, to): bits and slots.
  void drop_pending(std::size_t from, std::size_t to) {
    for (std::size_t w = from; w < to; ++w) {
      for (const std::uint32_t b : bitsets_[w]) scores_[64 * w + b].clear();
      bitsets_[w].clear();
    }
  }

  std::vector<M> docsets_;  // members not yet exhausted
  std::array<common::TinySet, NUM_WORDS> bitsets_{};  // bit b of word w: document window_start_doc_ + 64w + b
  std::size_t bucket_idx_ = NUM_WORDS;  // next word to read; NUM_WORDS when the window is used up
  std::vector<C> scores_;  // slot i: document window_start_doc_ + i, cleared unless pending
  DocId window_start_doc_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0f;  // of doc_, taken from its slot when the union moved onto it
  std::uint32_t num_docs_;  // alive documents of the segment, for size_hint
};

}  // namespace scrivel::query
