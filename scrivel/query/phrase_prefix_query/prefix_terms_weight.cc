/*
 * Collects the documents of a bounded run of dictionary terms into one bit set and serves them
 * with a constant score. visit_prefix_terms walks the terms and hands each one's info to a
 * callback, which in scorer opens the postings and marks their documents. All the work is done
 * before the scorer is returned, and explain repeats it for a single document.
 */
#include "scrivel/query/phrase_prefix_query/prefix_terms_weight.h"

#include <optional>
#include <span>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/common/io_error.h"
#include "scrivel/docset/bitset_docset.h"
#include "scrivel/error/error.h"
#include "scrivel/query/automaton_weight.h"
#include "scrivel/query/const_scorer.h"
#include "src/base/bytes.h"

namespace scrivel::query {

void visit_prefix_terms(const reader::InvertedIndexReader& index, const schema::Term& prefix, std::uint64_t limit,
                        const std::function<void(const termdict::TermInfo&)>& visit) {
  const std::span<const std::uint8_t> start = ruvonex::base::bytes_of(prefix.serialized_value_payload());
  try {
    auto builder = index.terms().range();
    builder.ge(start);
    const std::optional<std::vector<std::uint8_t>> end = prefix_end(start);
    if (end) builder.lt(*end);
    auto stream = builder.into_stream();
    // Testing the count before advancing means that a limit of 0 never touches the stream.
    for (std::uint64_t visited = 0; visited < limit && stream.advance(); ++visited) visit(stream.value());
  } catch (const common::IoError& e) {
    // The callback runs inside the try block, so an IoError it raises is converted here as well.
    throw error::ScrivelError::io_error(e);
  }
}

ScorerPtr PrefixTermsWeight::scorer(const SegmentReader& segment, Score boost) const {
  const std::shared_ptr<const reader::InvertedIndexReader> index = segment.inverted_index(prefix_.field());
  common::BitSet docs = common::BitSet::with_max_value(segment.max_doc());
  const auto open = basic_postings(*index);
  visit_prefix_terms(*index, prefix_, limit_, [&](const termdict::TermInfo& info) {
    postings::BlockSegmentPostings postings = open(info);
    // A document holding several of the terms sets the same bit again, so it is still returned
    // once.
    insert_postings(postings, docs, segment.max_doc());
  });
  return std::make_unique<ConstScorer<docset::BitSetDocSet>>(docset::BitSetDocSet(std::move(docs)), boost);
}

Explanation PrefixTermsWeight::explain(const SegmentReader& segment, DocId doc) const {
  ScorerPtr matches = scorer(segment, 1.0f);
  if (doc < segment.max_doc() && matches->seek(doc) == doc) return Explanation("RangeQuery", 1.0f);
  throw does_not_match(doc);
}

}  // namespace scrivel::query
