// The documents holding one of the first `limit` dictionary terms (in byte
// order) that start with a prefix term's value, all with the boost as
// score. What a phrase-prefix query without complete terms runs: a bounded
// walk of the term range [prefix, end of prefix).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "scrivel/query/weight.h"
#include "scrivel/reader/inverted_index_reader.h"
#include "scrivel/schema/term.h"
#include "scrivel/termdict/term_info.h"

namespace scrivel::query {

// Calls `visit` with the term info of each of the first `limit` terms of
// `index`'s dictionary, in byte order, whose key starts with the prefix
// term's value bytes. A dictionary that cannot be read throws ScrivelError
// (IoError); errors of `visit` pass through.
void visit_prefix_terms(const reader::InvertedIndexReader& index, const schema::Term& prefix, std::uint64_t limit,
                        const std::function<void(const termdict::TermInfo&)>& visit);

class PrefixTermsWeight final : public Weight {
 public:
  PrefixTermsWeight(schema::Term prefix, std::uint64_t limit) : prefix_(std::move(prefix)), limit_(limit) {}

  // Throws the segment's ScrivelError for a dictionary or postings it cannot
  // read, DataCorruption for postings naming a document beyond the segment.
  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override;
  // "RangeQuery" with value 1.0 for a matching document.
  Explanation explain(const SegmentReader& segment, DocId doc) const override;

 private:
  schema::Term prefix_;
  std::uint64_t limit_;
};

}  // namespace scrivel::query
