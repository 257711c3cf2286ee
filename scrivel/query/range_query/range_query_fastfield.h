// The weight of a range query on a fast field: per segment the two bounds are
// converted into the value space of the field's column (the order-preserving
// 64-bit image of numbers and dates, dictionary ordinals of texts and bytes,
// IP addresses) and the range is answered from the column values. Every match
// scores the boost.
//
// Numeric bounds on a JSON path meet whichever numeric column the path has
// in the segment; each bound is converted by its own type, and a bound that
// no value of the column can satisfy makes the range empty.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "scrivel/columnar/column.h"
#include "scrivel/common/bounds.h"
#include "scrivel/query/weight.h"
#include "scrivel/schema/term.h"

namespace scrivel::query::range_query {

using U64Bound = common::Bound<std::uint64_t>;

class FastFieldRangeWeight final : public Weight {
 public:
  // At least one bound is set. Nothing is checked before a scorer is built.
  explicit FastFieldRangeWeight(common::BoundsRange<schema::Term> bounds) : bounds_(std::move(bounds)) {}

  // InvalidArgument for bounds that do not fit the field ("Expected ip
  // address", "Expected term with u64, i64, f64 or date, but got ...",
  // "unsupported value bytes type in json term value_bytes ...", bounds of
  // kinds that cannot meet in one column); a segment without the column
  // matches nothing.
  ScorerPtr scorer(const SegmentReader& segment, Score boost) const override;
  // "Const" with the score 1.0 for a match.
  Explanation explain(const SegmentReader& segment, DocId doc) const override;

 private:
  common::BoundsRange<schema::Term> bounds_;
};

// The inclusive range [start, end] of 64-bit values the bounds allow, an
// unbounded side taking the column's minimum or maximum; none when empty.
std::optional<columnar::ValueRange<std::uint64_t>> bound_to_value_range(const U64Bound& lower, const U64Bound& upper,
                                                                         std::uint64_t min_value,
                                                                         std::uint64_t max_value);

// The scorer over a column of 64-bit codes for bounds already in that space:
// nothing, every document of a full column when all its values are in range
// (without reading them), or the documents found by scanning.
ScorerPtr search_on_u64_ff(const columnar::Column<std::uint64_t>& column, Score boost, const U64Bound& lower,
                           const U64Bound& upper);

// A numeric bound (i64, u64 or f64, the lower or the upper one) in the code
// space of a numeric column. `nothing` when no value of the column can
// satisfy it; otherwise the bound, possibly turned unbounded or included. A
// NaN bound satisfies nothing; floats convert to integers with saturation.
struct NumericBound {
  bool nothing = false;
  U64Bound bound;
};
using JsonNumber = std::variant<std::int64_t, std::uint64_t, double>;
NumericBound numeric_bound_to_column(common::BoundKind kind, JsonNumber value, bool is_lower,
                                     columnar::NumericalType column_type);

}  // namespace scrivel::query::range_query
