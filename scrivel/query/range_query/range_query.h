// RangeQuery: the documents whose value in one field lies between two bounds
// (each included, excluded or open), every one scoring the boost. A field
// with a column is answered from its column values (range_query_fastfield.h);
// any other indexed field by walking its term dictionary between the bounds
// and gathering the documents of every term met into a bit set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrivel/common/bitset.h"
#include "scrivel/common/bounds.h"
#include "scrivel/query/query.h"
#include "scrivel/schema/field.h"
#include "scrivel/schema/term.h"

namespace scrivel::query::range_query {

class RangeQuery final : public Query {
 public:
  // Both terms belong to one field; nothing is checked before a weight is built.
  explicit RangeQuery(common::BoundsRange<schema::Term> bounds) : bounds_(std::move(bounds)) {}

  const common::BoundsRange<schema::Term>& bounds() const { return bounds_; }

  QueryPtr box_clone() const override { return std::make_unique<RangeQuery>(bounds_); }
  // RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(...)), upper_bound: Unbounded } }
  std::string debug_text() const override;
  // InvalidArgument "At least one bound must be set" without bounds, and
  // "RangeQuery on JSON is only supported for fast fields currently" for a
  // JSON field without a column. The bounds are not compared here: a lower
  // bound above the upper one matches nothing.
  WeightPtr weight(const EnableScoring& enable_scoring) const override;

 private:
  common::BoundsRange<schema::Term> bounds_;
};

using KeyBound = common::Bound<std::vector<std::uint8_t>>;

// The weight over a field's term dictionary: the keys between the bounds (the
// terms' value bytes, compared as unsigned byte strings), at most `limit` of
// them in key order when a limit is set.
class InvertedIndexRangeWeight final : public Weight {
 public:
  InvertedIndexRangeWeight(schema::Field field, const common::Bound<schema::Term>& lower,
                           const common::Bound<schema::Term>& upper, std::optional<std::uint64_t> limit);

  // The documents of every term in range, deleted ones included, scored
  // with the boost. IoError when the dictionary or postings cannot be read;
  // DataCorruption for postings that name a document beyond the segment.
  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override;
  // "RangeQuery" with the value 1.0 for a match.
  Explanation explain(const SegmentReader& segment, DocId doc) const override;

 private:
  // The documents below max_doc holding a key in range.
  common::BitSet doc_bitset(const reader::InvertedIndexReader& index, DocId max_doc) const;

  schema::Field field_;
  KeyBound lower_bound_;
  KeyBound upper_bound_;
  std::optional<std::uint64_t> limit_;
};

}  // namespace scrivel::query::range_query
