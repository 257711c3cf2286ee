// The scorer of a phrase in one segment: the terms' postings are intersected
// (rarest term first) and only the documents holding every term have their
// positions decoded and joined. Each term's positions are shifted so that an
// exact occurrence shows all its terms at one position; a slop tolerates
// that much total distance. The score is BM25 with the number of phrase
// occurrences as the term frequency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "scrivel/fieldnorm/reader.h"
#include "scrivel/postings/segment_postings.h"
#include "scrivel/query/bm25.h"
#include "scrivel/query/intersection.h"
#include "scrivel/query/phrase_query/phrase_positions.h"
#include "scrivel/query/scorer.h"

namespace scrivel::query {

// Positions a phrase scorer's buffers hold before they first grow.
inline constexpr std::size_t PHRASE_POSITIONS_CAPACITY = 100;

// One term's postings, handing out its positions plus a fixed shift.
class PostingsWithOffset final : public docset::DocSet {
 public:
  PostingsWithOffset(postings::SegmentPostings postings, std::uint32_t offset)
      : postings_(std::move(postings)), offset_(offset) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  // The intersection probes members with this for every candidate: calling
  // the postings directly spares the general version's virtual seek.
  docset::SeekDangerResult seek_danger(DocId target) override {
    return docset::seek_danger_by_seek(postings_, target);
  }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.doc_freq(); }
  std::uint64_t cost() const override { return postings_.doc_freq(); }
  // Never consulted: the phrase scorer scores the phrase, not its terms.
  Score score() { return 1.0f; }

  // Replaces `output` with the current document's positions plus the shift.
  void positions(phrase_query::Positions& output) { postings_.positions_with_offset(offset_, output); }

 private:
  postings::SegmentPostings postings_;
  std::uint32_t offset_;
};

class PhraseScorer final : public Scorer {
 public:
  // One (offset in the phrase, postings with positions) pair per term, at
  // least two. `similarity_weight` is the boosted BM25 weight, none when
  // scores are not needed (then only the existence of an occurrence is
  // checked and every document scores 1.0). extra_offset is added to every
  // term's shift. Stands on the first matching document.
  PhraseScorer(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> term_postings,
               std::optional<Bm25Weight> similarity_weight, fieldnorm::FieldNormReader fieldnorm_reader,
               std::uint32_t slop, std::uint32_t extra_offset = 0);

  DocId advance() override;
  DocId seek(DocId target) override;
  docset::SeekDangerResult seek_danger(DocId target) override;
  DocId doc() const override { return intersection_.doc(); }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  Score score() override;

  // Occurrences in the current document; kept only with a BM25 weight.
  std::uint32_t phrase_count() const { return phrase_count_; }
  // After a successful phrase test of an exact phrase: the shifted positions
  // where the last joined terms meet, kept in the candidate list.
  const phrase_query::Positions& get_intersection();

 private:
  // Members stay in place behind pointers: moving the position readers
  // around is what the intersection's sorting would otherwise do.
  using TermPostings = std::unique_ptr<PostingsWithOffset>;
  using TermIntersection = Intersection<TermPostings, TermPostings>;

  PostingsWithOffset& member(std::size_t i);
  bool phrase_match();
  // Joins every term but the last into left_positions_ and loads the last
  // one into right_positions_; false when no candidate survives.
  bool compute_phrase_match();

  TermIntersection intersection_;
  std::size_t num_terms_;
  phrase_query::Positions left_positions_;
  phrase_query::Positions right_positions_;
  std::uint32_t phrase_count_ = 0;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  std::optional<Bm25Weight> similarity_weight_;
  std::uint32_t slop_;
  phrase_query::Slops left_slops_;
  phrase_query::Positions positions_buffer_;
  phrase_query::Slops slops_buffer_;
};

}  // namespace scrivel::query
