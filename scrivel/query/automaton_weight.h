// The weight of every query that picks a field's terms with an automaton
// (fuzzy, regex and term-set queries): per segment, the field's term
// dictionary is walked through the automaton and the documents of every
// accepted term go into one bit set; they all score the boost alike.
//
// The automaton is shared read-only by the weight and its callers, so one
// weight may serve several segments at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/common/io_error.h"
#include "scrivel/docset/bitset_docset.h"
#include "scrivel/error/error.h"
#include "scrivel/fst/automaton.h"
#include "scrivel/postings/block_segment_postings.h"
#include "scrivel/postings/inverted_index_postings.h"
#include "scrivel/query/const_scorer.h"
#include "scrivel/query/weight.h"
#include "scrivel/schema/field.h"
#include "scrivel/termdict/termdict.h"

namespace scrivel::query {

// The smallest byte string above every string that begins with `prefix`:
// trailing 0xFF bytes dropped and the last remaining byte raised by one;
// none when no byte remains (no such bound exists).
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix);

// Sets the bit of every document of `postings` (all blocks from the current
// one on). A document at or beyond max_doc comes from damaged postings:
// DataCorruption, and nothing is written outside the bit set.
void insert_postings(postings::BlockSegmentPostings& postings, common::BitSet& docs, DocId max_doc);

// Opens a term's postings of `index`, document ids only.
inline auto basic_postings(const reader::InvertedIndexReader& index) {
  return [&index](const termdict::TermInfo& info) {
    return postings::read_block_postings_from_terminfo(index, info, schema::IndexRecordOption::Basic);
  };
}

template <fst::Automaton A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(schema::Field field, std::shared_ptr<const A> automaton)
      : field_(field), automaton_(std::move(automaton)) {}
  // Only keys beginning with json_path_bytes are walked.
  AutomatonWeight(schema::Field field, std::shared_ptr<const A> automaton, std::span<const std::uint8_t> json_path_bytes)
      : field_(field),
        automaton_(std::move(automaton)),
        json_path_bytes_(std::vector<std::uint8_t>(json_path_bytes.begin(), json_path_bytes.end())) {}

  schema::Field field() const { return field_; }
  const std::optional<std::vector<std::uint8_t>>& json_path_bytes() const { return json_path_bytes_; }

  // The documents below max_doc that hold a term of `terms` the automaton
  // accepts. open_postings(const TermInfo&) returns the term's
  // BlockSegmentPostings reading document ids only. Failures to read the
  // dictionary or postings are ScrivelError (IoError, DataCorruption).
  template <typename OpenPostings>
  common::BitSet doc_bitset(const termdict::TermDictionary& terms, OpenPostings&& open_postings,
                            DocId max_doc) const {
    common::BitSet docs = common::BitSet::with_max_value(max_doc);
    try {
      termdict::TermStreamerBuilder<A> builder = terms.search(*automaton_);
      std::optional<std::vector<std::uint8_t>> end;
      if (json_path_bytes_) {
        builder.ge(*json_path_bytes_);
        end = prefix_end(*json_path_bytes_);
        if (end) builder.lt(*end);
      }
      termdict::TermStreamer<A> stream = builder.into_stream();
      while (stream.advance()) {
        postings::BlockSegmentPostings block_postings = open_postings(stream.value());
        insert_postings(block_postings, docs, max_doc);
      }
    } catch (const common::IoError& e) {
      throw error::ScrivelError::io_error(e);
    }
    return docs;
  }

  // The constant-score scorer over doc_bitset.
  template <typename OpenPostings>
  ScorerPtr scorer_over(const termdict::TermDictionary& terms, OpenPostings&& open_postings, DocId max_doc,
                        Score boost) const {
    return std::make_unique<ConstScorer<docset::BitSetDocSet>>(
        docset::BitSetDocSet(doc_bitset(terms, std::forward<OpenPostings>(open_postings), max_doc)), boost);
  }

  // "AutomatonScorer" with value 1.0 when `doc` is among the matches,
  // InvalidArgument "Document does not exist" otherwise.
  template <typename OpenPostings>
  Explanation explain_over(const termdict::TermDictionary& terms, OpenPostings&& open_postings, DocId max_doc,
                           DocId doc) const {
    ScorerPtr scorer = scorer_over(terms, std::forward<OpenPostings>(open_postings), max_doc, 1.0f);
    if (doc < max_doc && scorer->seek(doc) == doc) return Explanation("AutomatonScorer", 1.0f);
    throw error::ScrivelError::invalid_argument("Document does not exist");
  }

  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override {
    const std::shared_ptr<const reader::InvertedIndexReader> index = segment.inverted_index(field_);
    return scorer_over(index->terms(), basic_postings(*index), segment.max_doc(), boost);
  }
  Explanation explain(const SegmentReader& segment, DocId doc) const override {
    const std::shared_ptr<const reader::InvertedIndexReader> index = segment.inverted_index(field_);
    return explain_over(index->terms(), basic_postings(*index), segment.max_doc(), doc);
  }

 private:
  const schema::Field field_;
  const std::shared_ptr<const A> automaton_;
  const std::optional<std::vector<std::uint8_t>> json_path_bytes_;
};

}  // namespace scrivel::query
