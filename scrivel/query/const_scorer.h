// A doc set scored with one constant (range, automaton and set matches).
#pragma once

#include "scrivel/query/scorer.h"

namespace scrivel::query {

// Puts one fixed score on top of a doc set. Moves, batch reads, counts and size estimates go
// straight to the wrapped set, so its position is the only one kept and any specialised version it
// has stays in use. score() ignores that position.
template <typename D>
class ConstScorer final : public Scorer {
 public:
  // Nothing is moved here, so the scorer starts wherever the given doc set already stands.
  ConstScorer(D docset, Score score) : docset_(std::move(docset)), score_(score) {}

  DocId advance() override { return docset_.advance(); }
  DocId seek(DocId target) override { return docset_.seek(target); }
  docset::SeekDangerResult seek_danger(DocId target) override { return docset_.seek_danger(target); }
  std::size_t fill_buffer(std::span<DocId, docset::DOC_BUFFER_LEN> buffer) override {
    return docset_.fill_buffer(buffer);
  }
  DocId doc() const override { return docset_.doc(); }
  std::uint32_t size_hint() const override { return docset_.size_hint(); }
  std::uint64_t cost() const override { return docset_.cost(); }
  std::uint32_t count(const docset::AliveBitSet& alive) override { return docset_.count(alive); }
  std::uint32_t count_including_deleted() override { return docset_.count_including_deleted(); }
  Score score() override { return score_; }

 private:
  D docset_;
  Score score_;
};

}  // namespace scrivel::query
