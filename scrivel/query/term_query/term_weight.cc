/*
 * Answers a term for one segment at a time. specialized_scorer looks the term up and picks one of
 * three results: no match, every document, or a walk over the postings with BM25 scores. The other
 * methods, apart from a count taken straight from the dictionary, branch on that choice, so their
 * loops run on the concrete scorer type. Deleted documents are filtered in count alone; the walks
 * report them too.
 */
#include "scrivel/query/term_query/term_weight.h"

#include <algorithm>
#include <array>
#include <optional>

#include "scrivel/error/error.h"
#include "scrivel/postings/inverted_index_postings.h"
#include "scrivel/query/empty_query.h"

namespace scrivel::query {
namespace {

// The field's norms in this segment; none when the segment keeps no norms
// for it. Damaged norms are thrown.
std::optional<fieldnorm::FieldNormReader> segment_fieldnorms(const SegmentReader& segment, schema::Field field) {
  if (!segment.schema().get_field_entry(field).has_fieldnorms()) return std::nullopt;
  try {
    return segment.get_fieldnorms_reader(field);
  } catch (const error::ScrivelError& e) {
    // A SchemaError is read as absent norms, which leads to the constant reader in
    // specialized_scorer. Swallowing other kinds as well would silently score a damaged segment
    // with made-up lengths.
    if (e.kind() != error::ErrorKind::SchemaError) throw;
    return std::nullopt;
  }
}

}  // namespace

std::optional<termdict::TermInfo> TermWeight::term_info(const SegmentReader& segment,
                                                        const reader::InvertedIndexReader& inverted_index) const {
  // The binary search needs the entries in ascending segment id order, as
  // TermQuery::segment_term_infos leaves them.
  const auto it = std::lower_bound(segment_term_infos_.begin(), segment_term_infos_.end(), segment.segment_id(),
                                   [](const auto& entry, const index::SegmentId& id) { return entry.first < id; });
  // An entry without a value is an answer too: the term is known to be absent, and no second
  // lookup follows. Segments not in the list, which is empty when scoring is off, go to the
  // dictionary.
  if (it != segment_term_infos_.end() && it->first == segment.segment_id()) return it->second;
  return inverted_index.get_term_info(term_);
}

TermOrEmptyOrAllScorer TermWeight::specialized_scorer(const SegmentReader& segment, Score boost) const {
  const std::shared_ptr<const reader::InvertedIndexReader> inverted_index = segment.inverted_index(term_.field());
  const std::optional<termdict::TermInfo> term_info = this->term_info(segment, *inverted_index);
  if (!term_info) return EmptyMatch{};
  // The frequency includes deleted documents, so 10 matches in a segment of 10 qualify even when
  // two are deleted. With scoring on, the shortcut would lose the per-document scores.
  if (!scoring_enabled_ && term_info->doc_freq == segment.max_doc()) return AllScorer(segment.max_doc());
  postings::SegmentPostings postings =
      postings::read_postings_from_terminfo(*inverted_index, *term_info, index_record_option_);
  std::optional<fieldnorm::FieldNormReader> norms;
  if (scoring_enabled_) norms = segment_fieldnorms(segment, term_.field());
  // This must be recorded before the constant reader fills the gap; afterwards norms would always
  // hold a value and the blocks' stored pairs would be used wrongly.
  const bool real_norms = norms.has_value();
  if (!norms) norms = fieldnorm::FieldNormReader::constant(segment.max_doc(), 1);
  // The average length the segment's writer chose each block's best pair
  // with, computed as it did.
  const float segment_average =
      static_cast<float>(inverted_index->total_num_tokens()) / static_cast<float>(segment.max_doc());
  return TermScorer(std::move(postings), std::move(*norms), similarity_weight_.boost_by(boost), real_norms,
                    segment_average);
}

ScorerPtr TermWeight::scorer(const SegmentReader& segment, Score boost) const {
  TermOrEmptyOrAllScorer specialized = specialized_scorer(segment, boost);
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    return std::make_unique<TermScorer>(std::move(*term_scorer));
  }
  if (auto* all = std::get_if<AllScorer>(&specialized)) return std::make_unique<AllScorer>(*all);
  return std::make_unique<EmptyScorer>();
}

Explanation TermWeight::explain(const SegmentReader& segment, DocId doc) const {
  TermOrEmptyOrAllScorer specialized = specialized_scorer(segment, 1.0f);
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    // seek stops at the first match at or after the target. With matches 1 and 3, asking for 2
    // lands on 3, which shows that 2 does not match.
    if (term_scorer->seek(doc) != doc) throw does_not_match(doc);
    Explanation explanation = term_scorer->explain();
    explanation.add_context("Term=" + term_.debug());
    return explanation;
  }
  // The match-all scorer has no postings to seek in, so the range check alone decides; an absent
  // term falls through to the throw.
  if (std::holds_alternative<AllScorer>(specialized) && doc < segment.max_doc()) {
    return Explanation("AllQuery", 1.0f);
  }
  throw does_not_match(doc);
}

std::uint32_t TermWeight::count(const SegmentReader& segment) const {
  // The dictionary's frequency still counts deleted documents, so a segment with an alive set has
  // to be walked. Without one the frequency is the answer and no postings are read.
  if (const fastfield::AliveBitSet* alive = segment.alive_bitset()) {
    return scorer(segment, 1.0f)->count(alive->bitset());
  }
  return segment.inverted_index(term_.field())->doc_freq(term_);
}

void TermWeight::for_each(const SegmentReader& segment, const ScoredDocCallback& callback) const {
  TermOrEmptyOrAllScorer specialized = specialized_scorer(segment, 1.0f);
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    // The scorer starts on its first match, so the callback runs before the first advance. An
    // absent term takes neither branch.
    for (DocId d = term_scorer->doc(); d != END_OF_DOCS; d = term_scorer->advance()) {
      callback(d, term_scorer->score());
    }
  } else if (auto* all = std::get_if<AllScorer>(&specialized)) {
    for_each_scorer(*all, callback);
  }
}

void TermWeight::for_each_no_score(const SegmentReader& segment, const DocBatchCallback& callback) const {
  TermOrEmptyOrAllScorer specialized = specialized_scorer(segment, 1.0f);
  // Documents are handed over in batches through this stack buffer, so a span is only good during
  // its callback.
  std::array<DocId, docset::DOC_BUFFER_LEN> buffer{};
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    for_each_docset_buffered(*term_scorer, buffer, callback);
  } else if (auto* all = std::get_if<AllScorer>(&specialized)) {
    for_each_docset_buffered(*all, buffer, callback);
  }
}

void TermWeight::for_each_pruning(Score threshold, const SegmentReader& segment,
                                  const PruningCallback& callback) const {
  TermOrEmptyOrAllScorer specialized = specialized_scorer(segment, 1.0f);
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    // The callback's return value becomes the new threshold, which lets a collector raise the bar
    // and skip more blocks as it fills.
    block_wand_single_scorer(*term_scorer, threshold, callback);
  } else if (std::holds_alternative<AllScorer>(specialized)) {
    // AllScorer is chosen only with scoring off, and its equal scores give pruning nothing to
    // rank.
    throw error::ScrivelError::invalid_argument("for each pruning should only be called if scoring is enabled");
  }
}

}  // namespace scrivel::query
