/*
 * Walks the documents that hold the complete terms and stops where an expansion occurrence falls
 * on the place the phrase leaves for it. Every move goes to the phrase side first; matches_prefix
 * then brings the expansion postings up to that document and counts the common positions. It also
 * refreshes min_suffix_doc_, which lets advance skip stretches without an expansion. Expansion
 * postings only move forward, so targets must be asked for in ascending order.
 */
#include "scrivel/query/phrase_prefix_query/phrase_prefix_scorer.h"

#include <algorithm>

namespace scrivel::query {
namespace {

// Terms at 0 and 1 with the prefix at 2 give 0; terms at 0 and 3 with the prefix at 1 give 3 - 1 =
// 2. Starting the maximum at prefix_offset keeps the subtraction from going below zero.
std::uint32_t suffix_offset_of(const std::vector<std::pair<std::uint64_t, postings::SegmentPostings>>& terms,
                               std::uint64_t prefix_offset) {
  std::uint64_t max_offset = prefix_offset;
  for (const auto& term : terms) max_offset = std::max(max_offset, term.first);
  return static_cast<std::uint32_t>(max_offset - prefix_offset);
}

}  // namespace

PhrasePrefixScorer::PhrasePrefixScorer(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> term_postings,
                                       std::optional<Bm25Weight> similarity_weight,
                                       fieldnorm::FieldNormReader fieldnorm_reader,
                                       std::vector<postings::SegmentPostings> suffixes, std::uint64_t prefix_offset)
    : suffix_offset_(suffix_offset_of(term_postings, prefix_offset)),
      phrase_scorer_([&]() -> std::variant<SinglePrefix, PhraseScorer> {
        if (term_postings.size() == 1) {
          // With the term at offset 0 and the prefix at 1 the shift is 1, so an occurrence at
          // position 7 is compared with expansions at position 8.
          SinglePrefix single{static_cast<std::uint32_t>(prefix_offset - term_postings.front().first),
                              std::move(term_postings.front().second), {}};
          single.positions.reserve(PHRASE_POSITIONS_CAPACITY);
          return single;
        }
        // The extra offset of 1 puts a phrase occurrence's terms on the
        // position right after its last term: where the expansion belongs.
        return PhraseScorer(std::move(term_postings), std::move(similarity_weight), std::move(fieldnorm_reader), 0,
                            1);
      }()),
      suffixes_(std::move(suffixes)) {
  for (const postings::SegmentPostings& suffix : suffixes_) min_suffix_doc_ = std::min(min_suffix_doc_, suffix.doc());
  suffix_position_buffer_.reserve(PHRASE_POSITIONS_CAPACITY);
  // The phrase part may start on a document without an expansion. min_suffix_doc_ must be set
  // before this check, because matches_prefix rejects every document below it.
  if (doc() != END_OF_DOCS && !matches_prefix()) advance();
}

DocId PhrasePrefixScorer::phrase_doc() const {
  if (const auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) return single->postings.doc();
  return std::get<PhraseScorer>(phrase_scorer_).doc();
}

DocId PhrasePrefixScorer::phrase_advance() {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) {
    single->positions.clear();
    return single->postings.advance();
  }
  return std::get<PhraseScorer>(phrase_scorer_).advance();
}

DocId PhrasePrefixScorer::phrase_seek(DocId target) {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) {
    single->positions.clear();
    return single->postings.seek(target);
  }
  return std::get<PhraseScorer>(phrase_scorer_).seek(target);
}

const phrase_query::Positions& PhrasePrefixScorer::phrase_end_positions() {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) {
    if (single->positions.empty()) single->postings.positions_with_offset(single->position_offset, single->positions);
    return single->positions;
  }
  return std::get<PhraseScorer>(phrase_scorer_).get_intersection();
}

bool PhrasePrefixScorer::matches_prefix() {
  const DocId d = phrase_doc();
  if (d < min_suffix_doc_) {
    phrase_count_ = 0;
    return false;
  }
  // The phrase's positions are read only once an expansion is found in the
  // document: most documents of a frequent term hold none.
  const phrase_query::Positions* ends = nullptr;
  std::uint32_t count = 0;
  DocId min_suffix_doc = END_OF_DOCS;
  for (postings::SegmentPostings& suffix : suffixes_) {
    // Postings already past d are left alone. A match does not end the loop: both the count and
    // the new minimum need every expansion.
    if (suffix.doc() <= d && suffix.seek(d) == d) {
      if (ends == nullptr) ends = &phrase_end_positions();
      suffix.positions_with_offset(suffix_offset_, suffix_position_buffer_);
      count += phrase_query::intersection_count(*ends, suffix_position_buffer_);
    }
    min_suffix_doc = std::min(min_suffix_doc, suffix.doc());
  }
  min_suffix_doc_ = min_suffix_doc;
  phrase_count_ = count;
  return count > 0;
}

DocId PhrasePrefixScorer::doc() const { return phrase_doc(); }

DocId PhrasePrefixScorer::advance() {
  for (;;) {
    // With phrase documents 3, 9 and 40 and the nearest expansion at 30, a move from 3 lands on 9,
    // seeks 30 and arrives at 40.
    DocId d = phrase_advance();
    // No document before the nearest expansion can match: jump there.
    if (d < min_suffix_doc_) d = phrase_seek(min_suffix_doc_);
    if (d == END_OF_DOCS || matches_prefix()) return d;
  }
}

DocId PhrasePrefixScorer::seek(DocId target) {
  const DocId d = phrase_seek(target);
  if (d == END_OF_DOCS || matches_prefix()) return d;
  return advance();
}

// After a miss the scorer can stand on a phrase document not checked for an expansion, so doc()
// need not be a match. For target 10, a phrase document 14 gives the bound 14, and a phrase at 10
// without an expansion gives 11.
docset::SeekDangerResult PhrasePrefixScorer::seek_danger(DocId target) {
  if (target >= END_OF_DOCS) return docset::SeekDangerResult::lower_bound(target);
  DocId d = phrase_doc();
  if (d < target) d = phrase_seek(target);
  if (d != target) return docset::SeekDangerResult::lower_bound(d);
  return matches_prefix() ? docset::SeekDangerResult::found() : docset::SeekDangerResult::lower_bound(target + 1);
}

std::uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) return single->postings.doc_freq();
  return std::get<PhraseScorer>(phrase_scorer_).size_hint();
}

Score PhrasePrefixScorer::score() {
  // A match has non-empty positions here, since matches_prefix had to read them to find it.
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) return single->positions.empty() ? 0.0f : 1.0f;
  return std::get<PhraseScorer>(phrase_scorer_).score();
}

}  // namespace scrivel::query
