// The scorer of a phrase followed by a term that starts with a prefix: the
// complete terms are matched as an exact phrase, and each document holding
// it is checked against the postings of the prefix's expansions (the
// dictionary terms that start with it), which must stand directly after the
// phrase.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "scrivel/fieldnorm/reader.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/phrase_query/phrase_positions.h"
#include "scrivel/query/phrase_query/phrase_scorer.h"
#include "scrivel/query/scorer.h"

namespace scrivel::query {

class PhrasePrefixScorer final : public Scorer {
 public:
  // term_postings: the complete terms with their offsets, at least one.
  // suffixes: the expansions' postings with positions, possibly none (then
  // nothing matches). With one complete term there is no BM25: every match
  // scores 1.0. Stands on the first matching document.
  PhrasePrefixScorer(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> term_postings,
                     std::optional<Bm25Weight> similarity_weight, fieldnorm::FieldNormReader fieldnorm_reader,
                     std::vector<postings::SegmentPostings> suffixes, std::uint64_t prefix_offset);

  DocId advance() override;
  DocId seek(DocId target) override;
  docset::SeekDangerResult seek_danger(DocId target) override;
  DocId doc() const override;
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override { return size_hint(); }
  // The phrase's BM25 score: the expansions do not count.
  Score score() override;

  // (phrase occurrence, expansion occurrence) pairs in the current document.
  std::uint32_t phrase_count() const { return phrase_count_; }

 private:
  // The phrase of a single complete term: its postings, and its positions in
  // the current document shifted onto the position the expansion must hold
  // (read on demand, emptied on every move).
  struct SinglePrefix {
    std::uint32_t position_offset;
    postings::SegmentPostings postings;
    phrase_query::Positions positions;
  };

  DocId phrase_advance();
  DocId phrase_seek(DocId target);
  DocId phrase_doc() const;
  const phrase_query::Positions& phrase_end_positions();
  bool matches_prefix();

  // Shift of the expansions' positions: 0 unless a complete term stands
  // after the prefix. Set before the phrase part takes the postings.
  std::uint32_t suffix_offset_;
  std::variant<SinglePrefix, PhraseScorer> phrase_scorer_;
  std::vector<postings::SegmentPostings> suffixes_;
  // The smallest current document of the expansions: no earlier document
  // can match.
  DocId min_suffix_doc_ = END_OF_DOCS;
  std::uint32_t phrase_count_ = 0;
  phrase_query::Positions suffix_position_buffer_;
};

}  // namespace scrivel::query
