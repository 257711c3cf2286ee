/*
 * Walks the documents that hold every term and stops on those whose shifted positions also meet.
 * The constructor, advance and seek move the intersection first and then run phrase_match, so
 * positions are decoded only for a candidate. That test leaves its positions in left_positions_
 * and right_positions_ and, with a weight, its count in phrase_count_; score and get_intersection
 * read this state, so they describe only the document last tested.
 */
#include "scrivel/query/phrase_query/phrase_scorer.h"

#include <algorithm>

namespace scrivel::query {
namespace {

// Shifts each term by the largest offset minus its own. For offsets 0, 1, 2 and no extra offset
// the shifts are 2, 1, 0, so words at positions 5, 6, 7 all land on 7. Subtracting from the
// maximum keeps every shift from going below zero.
std::vector<std::unique_ptr<PostingsWithOffset>> shifted(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> terms,
                                        std::uint32_t extra_offset) {
  std::uint64_t max_offset = 0;
  for (const auto& term : terms) max_offset = std::max(max_offset, term.first);
  max_offset += extra_offset;
  std::vector<std::unique_ptr<PostingsWithOffset>> out;
  out.reserve(terms.size());
  for (auto& [offset, postings] : terms) {
    out.push_back(std::make_unique<PostingsWithOffset>(std::move(postings), static_cast<std::uint32_t>(max_offset - offset)));
  }
  return out;
}

}  // namespace

// Members initialise in declaration order: intersection_ must stay declared ahead of num_terms_,
// which reads it, and of fieldnorm_reader_, which moves from the parameter whose num_docs is
// needed first.
PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> term_postings,
                           std::optional<Bm25Weight> similarity_weight, fieldnorm::FieldNormReader fieldnorm_reader,
                           std::uint32_t slop, std::uint32_t extra_offset)
    : intersection_(TermIntersection::create(shifted(std::move(term_postings), extra_offset),
                                             fieldnorm_reader.num_docs())),
      num_terms_(2 + intersection_.others().size()),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_weight_(std::move(similarity_weight)),
      slop_(slop) {
  left_positions_.reserve(PHRASE_POSITIONS_CAPACITY);
  right_positions_.reserve(PHRASE_POSITIONS_CAPACITY);
  left_slops_.reserve(PHRASE_POSITIONS_CAPACITY);
  positions_buffer_.reserve(PHRASE_POSITIONS_CAPACITY);
  slops_buffer_.reserve(PHRASE_POSITIONS_CAPACITY);
  if (doc() != END_OF_DOCS && !phrase_match()) advance();
}

PostingsWithOffset& PhraseScorer::member(std::size_t i) {
  if (i == 0) return *intersection_.left();
  if (i == 1) return *intersection_.right();
  return *intersection_.others()[i - 2];
}

bool PhraseScorer::compute_phrase_match() {
  member(0).positions(left_positions_);
  // Slops carried over from the previous document must not leak into this one.
  if (slop_ > 0) left_slops_.clear();
  // The last term is left out so that phrase_match can either count the final join or merely test
  // that it exists. With two terms the loop does not run.
  for (std::size_t i = 1; i + 1 < num_terms_; ++i) {
    member(i).positions(right_positions_);
    if (slop_ == 0) {
      phrase_query::intersection(left_positions_, right_positions_);
    } else {
      phrase_query::intersection_count_with_carrying_slop(left_positions_, left_slops_, right_positions_, slop_, true,
                                                          positions_buffer_, slops_buffer_);
    }
    if (left_positions_.empty()) return false;
  }
  member(num_terms_ - 1).positions(right_positions_);
  return true;
}

bool PhraseScorer::phrase_match() {
  if (similarity_weight_) {
    std::uint32_t count = 0;
    if (compute_phrase_match()) {
      if (slop_ == 0) {
        count = phrase_query::intersection_count(left_positions_, right_positions_);
      } else if (num_terms_ > 2) {
        count = phrase_query::intersection_count_with_carrying_slop(left_positions_, left_slops_, right_positions_,
                                                                    slop_, false, positions_buffer_, slops_buffer_);
      } else {
        count = phrase_query::intersection_count_with_slop(left_positions_, right_positions_, slop_, false);
      }
    }
    // Stored even when zero, so a document that fails does not keep the previous count.
    phrase_count_ = count;
    return count > 0;
  }
  if (!compute_phrase_match()) return false;
  if (slop_ > 0) return phrase_query::intersection_exists_with_slop(left_positions_, right_positions_, slop_);
  return phrase_query::intersection_exists(left_positions_, right_positions_);
}

const phrase_query::Positions& PhraseScorer::get_intersection() {
  phrase_query::intersection(left_positions_, right_positions_);
  return left_positions_;
}

DocId PhraseScorer::advance() {
  for (;;) {
    const DocId d = intersection_.advance();
    if (d == END_OF_DOCS || phrase_match()) return d;
  }
}

DocId PhraseScorer::seek(DocId target) {
  const DocId d = intersection_.seek(target);
  if (d == END_OF_DOCS || phrase_match()) return d;
  return advance();
}

docset::SeekDangerResult PhraseScorer::seek_danger(DocId target) {
  if (target >= END_OF_DOCS) return docset::SeekDangerResult::lower_bound(target);
  const docset::SeekDangerResult all_terms = intersection_.seek_danger(target);
  if (!all_terms.is_found()) return all_terms;
  // Only the target has been ruled out, so the bound moves by one: a failed 7 gives 8. Nothing
  // past it is decoded here.
  return phrase_match() ? docset::SeekDangerResult::found() : docset::SeekDangerResult::lower_bound(target + 1);
}

std::uint32_t PhraseScorer::size_hint() const {
  return intersection_.size_hint() / static_cast<std::uint32_t>(10 * num_terms_);
}

std::uint64_t PhraseScorer::cost() const {
  // Widened to 64 bits before multiplying, so a large hint does not wrap. A hint of 600 with 3
  // terms costs 18000, while size_hint gives 20.
  return std::uint64_t{intersection_.size_hint()} * 10 * num_terms_;
}

Score PhraseScorer::score() {
  const std::uint8_t fieldnorm_id = fieldnorm_reader_.fieldnorm_id(doc());
  if (!similarity_weight_) return 1.0f;
  return similarity_weight_->score(fieldnorm_id, phrase_count_);
}

}  // namespace scrivel::query
