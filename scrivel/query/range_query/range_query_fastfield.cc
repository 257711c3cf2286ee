/*
 * Answers a range query from a field's column instead of its term dictionary. The weight checks
 * the bound types, finds the column by name and branches on the field kind; JSON fields branch
 * again on the type of the leaf value. Numbers, dates, texts and byte strings all end in
 * search_on_u64_ff, either as order-preserving 64-bit images or as dictionary ordinals, while IP
 * addresses follow a 128-bit path of the same shape. There the bounds become one inclusive range,
 * which yields an empty scorer, a scorer over all documents or a lazy column scan. A missing
 * column means no matches, not an error.
 */
#include "scrivel/query/range_query/range_query_fastfield.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "scrivel/common/io_error.h"
#include "scrivel/common/num_mapping.h"
#include "scrivel/error/error.h"
#include "scrivel/query/all_query.h"
#include "scrivel/query/const_scorer.h"
#include "scrivel/query/empty_query.h"
#include "scrivel/query/range_query/fast_field_range_doc_set.h"

namespace scrivel::query::range_query {

namespace {

using columnar::ColumnType;
using common::BoundKind;
using error::ScrivelError;
using schema::Type;
using schema::ValueBytes;
using IpBound = common::Bound<columnar::Ipv6Addr>;

ScorerPtr empty_scorer() { return std::make_unique<EmptyScorer>(); }

// The 8 value bytes of a u64, i64, f64 or date value, read big-endian: the
// order-preserving image the columns hold.
std::optional<std::uint64_t> fixed_image(const ValueBytes& value) {
  const std::uint8_t code = value.typ_code();
  const bool numeric = code == Type::U64 || code == Type::I64 || code == Type::F64 || code == Type::Date;
  const std::string_view payload = value.value_bytes_payload();
  // A payload of any other length gives no value, so the callers can report the term instead of
  // reading a wrong number.
  if (!numeric || payload.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  // The cast to an unsigned byte matters where char is signed: 0xFF would otherwise widen to all
  // ones and overwrite the bytes already read. A payload ending in 1, 2 after six zero bytes gives
  // 1 * 256 + 2 = 258.
  for (const char c : payload) v = v << 8 | static_cast<std::uint8_t>(c);
  return v;
}

// The value of a bound's term as the JSON leaf it holds (the term itself for
// a field that is not JSON).
ValueBytes leaf_of(const schema::Term& term, bool json) {
  if (!json) return term.value();
  const auto leaf = term.value().as_json();
  // A JSON term may name a path without holding a value; such a term cannot serve as a bound.
  if (!leaf || leaf->second.as_serialized().empty()) {
    throw ScrivelError::invalid_argument("Expected a JSON term with a value, but got " + term.debug());
  }
  return leaf->second;
}

// Changes the value type of a bound and keeps its kind. The function is not called for an open
// side, so it may throw on a bad term without harming a half-open range.
template <typename T, typename F>
common::Bound<T> convert(const common::Bound<schema::Term>& bound, F&& f) {
  if (bound.is_unbounded()) return common::Bound<T>::unbounded();
  return common::Bound<T>{bound.kind, f(bound.value)};
}

// For JSON only the leaf's bytes go into the key, because the column found by name already stands
// for the path.
sstable::KeyBound key_bound(const common::Bound<schema::Term>& bound, bool json) {
  if (bound.is_unbounded()) return sstable::KeyBound::unbounded();
  const std::string_view bytes = leaf_of(bound.value, json).value_bytes_payload();
  sstable::Key key(bytes.begin(), bytes.end());
  return bound.kind == BoundKind::Included ? sstable::KeyBound::included(std::move(key))
                                           : sstable::KeyBound::excluded(std::move(key));
}

U64Bound from_ord_bound(const sstable::OrdBound& bound) {
  switch (bound.kind) {
    case sstable::BoundKind::Included: return U64Bound::included(bound.value);
    case sstable::BoundKind::Excluded: return U64Bound::excluded(bound.value);
    case sstable::BoundKind::Unbounded: break;
  }
  return U64Bound::unbounded();
}

// Texts and byte strings: the bounds become ordinals of the column's
// dictionary; a bound between two entries lands on the later one.
ScorerPtr search_on_dictionary(const std::optional<columnar::BytesColumn>& column,
                               const common::BoundsRange<schema::Term>& bounds, bool json, Score boost) {
  // Tested first, since the dictionary needed to translate the bounds belongs to the column.
  if (!column) return empty_scorer();
  const sstable::KeyBound lower = key_bound(bounds.lower_bound, json);
  const sstable::KeyBound upper = key_bound(bounds.upper_bound, json);
  // Ordinals follow the order of the dictionary's keys, so a range of texts becomes a range of
  // integers. They hold for this one dictionary, which is why the translation is repeated for each
  // segment.
  const auto [lower_ord, upper_ord] = column->dictionary().term_bounds_to_ord(lower, upper);
  return search_on_u64_ff(column->term_ord_column(), boost, from_ord_bound(lower_ord), from_ord_bound(upper_ord));
}

std::optional<columnar::BytesColumn> bytes_of(std::optional<columnar::StrColumn> column) {
  if (!column) return std::nullopt;
  return column->bytes_column();
}

// The bounds must already be images of the same type as the stored values; they are compared as
// plain 64-bit integers with no conversion here.
ScorerPtr search_on_fixed(const fastfield::FastFieldReaders& fast, const std::string& name,
                          std::span<const ColumnType> types, const U64Bound& lower, const U64Bound& upper,
                          Score boost) {
  const auto column = fast.u64_lenient_for_type(types, name);
  if (!column) return empty_scorer();
  return search_on_u64_ff(column->first, boost, lower, upper);
}

// Makes both bounds inclusive, as the column scan expects. An open side takes the column's own
// minimum or maximum. No value is returned when an excluded bound has no neighbour; a start above
// the end is left for the caller to notice.
std::optional<columnar::ValueRange<columnar::Ipv6Addr>> bound_range_inclusive_ip(const IpBound& lower,
                                                                                const IpBound& upper,
                                                                                columnar::Ipv6Addr min_value,
                                                                                columnar::Ipv6Addr max_value) {
  using columnar::ip_from_u128;
  using columnar::ip_to_u128;
  constexpr columnar::u128 MAX = ~columnar::u128{0};
  columnar::Ipv6Addr start = min_value;
  if (lower.kind == BoundKind::Included) start = lower.value;
  if (lower.kind == BoundKind::Excluded) {
    // One past the highest address would wrap round to "::" and match everything up to the end
    // instead of nothing.
    if (ip_to_u128(lower.value) == MAX) return std::nullopt;
    start = ip_from_u128(ip_to_u128(lower.value) + 1);
  }
  columnar::Ipv6Addr end = max_value;
  if (upper.kind == BoundKind::Included) end = upper.value;
  if (upper.kind == BoundKind::Excluded) {
    // Nothing lies below "::", and subtracting one would wrap to the highest address.
    if (ip_to_u128(upper.value) == 0) return std::nullopt;
    end = ip_from_u128(ip_to_u128(upper.value) - 1);
  }
  return columnar::ValueRange<columnar::Ipv6Addr>{start, end};
}

ScorerPtr search_on_ip(const fastfield::FastFieldReaders& fast, const std::string& name,
                       const common::BoundsRange<schema::Term>& bounds, Score boost) {
  const auto ip = [](const schema::Term& term) {
    const auto addr = term.value().as_ip_addr();
    if (!addr) throw ScrivelError::invalid_argument("Expected ip address");
    return columnar::Ipv6Addr{*addr};
  };
  // The bounds are converted before the column is looked up, so a term that is no address is
  // reported even in a segment without the column.
  const IpBound lower = convert<columnar::Ipv6Addr>(bounds.lower_bound, ip);
  const IpBound upper = convert<columnar::Ipv6Addr>(bounds.upper_bound, ip);
  std::optional<columnar::Column<columnar::Ipv6Addr>> column = fast.column_opt<columnar::Ipv6Addr>(name);
  if (!column) return empty_scorer();
  const auto range =
      bound_range_inclusive_ip(lower, upper, column->values()->min_value(), column->values()->max_value());
  if (!range || range->start > range->end) return empty_scorer();
  return std::make_unique<ConstScorer<RangeDocSet<columnar::Ipv6Addr>>>(
      RangeDocSet<columnar::Ipv6Addr>(*range, std::move(*column)), boost);
}

U64Bound fixed_bound(const common::Bound<schema::Term>& bound) {
  return convert<std::uint64_t>(bound, [](const schema::Term& term) {
    const auto image = fixed_image(term.value());
    if (!image) throw ScrivelError::invalid_argument("Expected term with u64, i64, f64 or date, but got " + term.debug());
    return *image;
  });
}

// An open side, or a term that is not an f64, counts as no NaN.
bool is_nan_bound(const common::Bound<schema::Term>& bound) {
  if (bound.is_unbounded()) return false;
  const std::optional<double> v = bound.value.value().as_f64();
  return v && std::isnan(*v);
}

// What a JSON leaf can be compared with: numbers of any kind share numeric
// columns, dates and texts have columns of their own.
enum class LeafKind { Number, Date, Text, Other };

LeafKind leaf_kind(const ValueBytes& leaf) {
  switch (leaf.typ_code()) {
    case Type::I64:
    case Type::U64:
    case Type::F64: return LeafKind::Number;
    case Type::Date: return LeafKind::Date;
    case Type::Str: return LeafKind::Text;
    default: return LeafKind::Other;
  }
}

// Each number stays in its own type instead of passing through double. Otherwise 2^53 + 1 would be
// rounded to 2^53 before it meets an integer column.
JsonNumber json_number(const ValueBytes& leaf) {
  if (const auto v = leaf.as_i64()) return *v;
  if (const auto v = leaf.as_u64()) return *v;
  if (const auto v = leaf.as_f64()) return *v;
  throw ScrivelError::invalid_argument("Expected an 8-byte number in a JSON term, but got " + leaf.debug());
}

// The type of a JSON number in the query need not be that of the column: 3 may be asked of a
// column of floats, or 2.5 of one of integers. The column is found first, then each bound is
// translated to its type.
ScorerPtr search_on_json_numerical_field(const fastfield::FastFieldReaders& fast, const std::string& name,
                                         const common::BoundsRange<schema::Term>& bounds, Score boost) {
  static constexpr std::array<ColumnType, 3> NUMERIC = {ColumnType::F64, ColumnType::I64, ColumnType::U64};
  const auto column = fast.u64_lenient_for_type(NUMERIC, name);
  if (!column) return empty_scorer();
  // Relies on the two enumerations sharing their codes for numeric types. NUMERIC limits the
  // lookup to the three types that have a counterpart.
  const auto type = static_cast<columnar::NumericalType>(columnar::to_code(column->second));
  const auto side = [&](const common::Bound<schema::Term>& bound, bool is_lower) {
    if (bound.is_unbounded()) return NumericBound{false, U64Bound::unbounded()};
    return numeric_bound_to_column(bound.kind, json_number(leaf_of(bound.value, true)), is_lower, type);
  };
  const NumericBound lower = side(bounds.lower_bound, true);
  const NumericBound upper = side(bounds.upper_bound, false);
  // One side that admits nothing empties the whole range, whatever the other side says.
  if (lower.nothing || upper.nothing) return empty_scorer();
  return search_on_u64_ff(column->first, boost, lower.bound, upper.bound);
}

// The first set bound decides which kind of column is searched. Both bounds are checked before any
// lookup, so a bad pair is an error even where the path has no column.
ScorerPtr search_on_json(const fastfield::FastFieldReaders& fast, const std::string& name,
                         const common::BoundsRange<schema::Term>& bounds, const schema::Term& first, Score boost) {
  const ValueBytes leaf = leaf_of(first, true);
  const LeafKind kind = leaf_kind(leaf);
  if (kind == LeafKind::Other) {
    throw ScrivelError::invalid_argument("unsupported value bytes type in json term value_bytes " +
                                         std::string(leaf.typ().name()));
  }
  // Both bounds must be able to meet one column.
  for (const common::Bound<schema::Term>* bound : {&bounds.lower_bound, &bounds.upper_bound}) {
    if (bound->is_unbounded()) continue;
    const ValueBytes other = leaf_of(bound->value, true);
    // Kinds are compared rather than exact types: from 3 to 7.5 is accepted as two numbers, while
    // from 3 to "b" is refused.
    if (leaf_kind(other) != kind) {
      std::string text = "The bounds of a range on a JSON path cannot be compared: ";
      text.append(leaf.typ().name()).append(" and ").append(other.typ().name());
      throw ScrivelError::invalid_argument(std::move(text));
    }
  }
  switch (kind) {
    case LeafKind::Text: return search_on_dictionary(bytes_of(fast.str(name)), bounds, true, boost);
    case LeafKind::Number: return search_on_json_numerical_field(fast, name, bounds, boost);
    case LeafKind::Date: {
      static constexpr std::array<ColumnType, 1> DATE = {ColumnType::DateTime};
      const auto image = [](const schema::Term& term) {
        const auto v = fixed_image(leaf_of(term, true));
        if (!v) throw ScrivelError::invalid_argument("Expected an 8-byte date in a JSON term, but got " + term.debug());
        return *v;
      };
      // The date check in image runs for each set bound, because a leaf of the right type may
      // still have a payload of the wrong length.
      return search_on_fixed(fast, name, DATE, convert<std::uint64_t>(bounds.lower_bound, image),
                             convert<std::uint64_t>(bounds.upper_bound, image), boost);
    }
    case LeafKind::Other: break;
  }
  return empty_scorer();
}

// An integer bound given as a float, against a column of integers in
// [lo, hi) (hi excluded, as a float): see numeric_bound_to_column.
template <typename I>
NumericBound float_to_integer_bound(BoundKind kind, double f, bool is_lower) {
  const double lo = static_cast<double>(std::numeric_limits<I>::min());
  // The largest integer of the type is not representable as a double; 2^63 - 1 would round up to
  // 2^63. The limit is therefore given as the first power of two beyond the range and compared
  // with ">=".
  const double hi = std::is_signed_v<I> ? 0x1p63 : 0x1p64;
  const auto image = [](I v) -> std::uint64_t {
    if constexpr (std::is_signed_v<I>) {
      return common::i64_to_u64(v);
    } else {
      return v;
    }
  };
  // Exact for every f in [lo, hi); saturates outside.
  const auto to_int = [&](double v) -> I {
    // Converting a double outside the target type is undefined behaviour in C++, so the ends are
    // handled before the cast.
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
  };
  if (is_lower) {
    // A lower bound below every integer of the type excludes none of them, while one at or beyond
    // the top leaves none. For the upper bound the two outcomes swap. Infinities fall under the
    // same tests.
    if (f < lo) return {false, U64Bound::unbounded()};
    if (f >= hi) return {true, {}};
  } else {
    if (f < lo) return {true, {}};
    if (f >= hi) return {false, U64Bound::included(image(std::numeric_limits<I>::max()))};
  }
  const double whole = std::trunc(f);
  // A whole number keeps its kind: above 3.0 stays Excluded(3), so 4 is the first match.
  if (whole == f) return {false, U64Bound{kind, image(to_int(f))}};
  // A fraction is moved inwards to the nearest integer, which is then included whatever the kind
  // was. A lower bound of 2.5 becomes 3 and an upper one becomes 2; for -2.5 they become -2 and
  // -3.
  const double rounded = is_lower ? std::ceil(f) : std::floor(f);
  return {false, U64Bound::included(image(to_int(rounded)))};
}

}  // namespace

// Translates one bound into the 64-bit image of the column's type. The flag in the result says
// that no value can meet this side, which differs from an unbounded side that every value meets. A
// number outside the column type's range ends in one or the other, depending on which side it
// bounds.
NumericBound numeric_bound_to_column(BoundKind kind, JsonNumber value, bool is_lower,
                                     columnar::NumericalType column_type) {
  using columnar::NumericalType;
  constexpr auto I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (const auto* f = std::get_if<double>(&value)) {
    // This test must precede the conversions: NaN fails every comparison in float_to_integer_bound
    // and would reach its cast.
    if (std::isnan(*f)) return {true, {}};
    switch (column_type) {
      case NumericalType::I64: return float_to_integer_bound<std::int64_t>(kind, *f, is_lower);
      case NumericalType::U64: return float_to_integer_bound<std::uint64_t>(kind, *f, is_lower);
      case NumericalType::F64: return {false, U64Bound{kind, common::f64_to_u64(*f)}};
    }
  }
  if (const auto* v = std::get_if<std::int64_t>(&value)) {
    switch (column_type) {
      case NumericalType::I64: return {false, U64Bound{kind, common::i64_to_u64(*v)}};
      case NumericalType::F64: return {false, U64Bound{kind, common::f64_to_u64(static_cast<double>(*v))}};
      case NumericalType::U64:
        // Against unsigned values, a lower bound of -5 holds for all of them and an upper bound of
        // -5 for none.
        if (is_lower) {
          if (*v < 0) return {false, U64Bound::unbounded()};
        } else if (*v < 0 || (*v == 0 && kind == BoundKind::Excluded)) {
          return {true, {}};
        }
        return {false, U64Bound{kind, static_cast<std::uint64_t>(*v)}};
    }
  }
  const std::uint64_t u = std::get<std::uint64_t>(value);
  switch (column_type) {
    case NumericalType::U64: return {false, U64Bound{kind, u}};
    case NumericalType::F64: return {false, U64Bound{kind, common::f64_to_u64(static_cast<double>(u))}};
    case NumericalType::I64:
      // A number above 2^63 - 1 exceeds every signed value: as a lower bound it leaves nothing, as
      // an upper bound it limits nothing.
      if (u > I64_MAX) return is_lower ? NumericBound{true, {}} : NumericBound{false, U64Bound::unbounded()};
      return {false, U64Bound{kind, common::i64_to_u64(static_cast<std::int64_t>(u))}};
  }
  return {true, {}};
}

// Makes both bounds inclusive: above 5 and below 9 becomes 6 to 8. The result may have its start
// above its end, which the caller must treat as empty; no value is returned only where stepping
// past an excluded bound would wrap round.
std::optional<columnar::ValueRange<std::uint64_t>> bound_to_value_range(const U64Bound& lower, const U64Bound& upper,
                                                                         std::uint64_t min_value,
                                                                         std::uint64_t max_value) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t start = min_value;
  if (lower.kind == BoundKind::Included) start = lower.value;
  if (lower.kind == BoundKind::Excluded) {
    if (lower.value == MAX) return std::nullopt;
    start = lower.value + 1;
  }
  // Raising the start to the column's minimum lets the caller spot a range that lies wholly below
  // the values. With values from 10 to 20 and bounds 0 to 5 it gives 10 to 5, which is empty.
  start = std::max(start, min_value);
  std::uint64_t end = max_value;
  if (upper.kind == BoundKind::Included) end = upper.value;
  if (upper.kind == BoundKind::Excluded) {
    // Zero minus one would wrap to the largest value and open the range instead of closing it.
    if (upper.value == 0) return std::nullopt;
    end = upper.value - 1;
  }
  return columnar::ValueRange<std::uint64_t>{start, end};
}

// Expects bounds in the column's own 64-bit image, ordinals included. The column's minimum and
// maximum settle the plain cases, so a scan is built only when the range needs one.
ScorerPtr search_on_u64_ff(const columnar::Column<std::uint64_t>& column, Score boost, const U64Bound& lower,
                           const U64Bound& upper) {
  const std::uint64_t min_value = column.values()->min_value();
  const std::uint64_t max_value = column.values()->max_value();
  const auto range = bound_to_value_range(lower, upper, min_value, max_value);
  if (!range || range->start > range->end) return empty_scorer();
  // When the range covers every stored value, no value has to be read. This holds only for full
  // cardinality: in an optional or multivalued column a document may have no value and must not
  // match.
  if (min_value >= range->start && max_value <= range->end &&
      column.get_cardinality() == columnar::Cardinality::Full) {
    const DocId num_docs = column.num_docs();
    // The scorer goes out unwrapped here, which relies on its own score being 1.
    if (boost == 1.0f) return std::make_unique<AllScorer>(num_docs);
    return std::make_unique<ConstScorer<AllScorer>>(AllScorer(num_docs), boost);
  }
  return std::make_unique<ConstScorer<RangeDocSet<std::uint64_t>>>(RangeDocSet<std::uint64_t>(*range, column), boost);
}

ScorerPtr FastFieldRangeWeight::scorer(const SegmentReader& segment, Score boost) const {
  const schema::Term* first = bounds_.get_inner();
  if (first == nullptr) throw ScrivelError::invalid_argument("At least one bound must be set");
  const schema::Schema& schema = segment.schema();
  const schema::FieldType& field_type = schema.get_field_entry(first->field()).field_type();
  for (const common::Bound<schema::Term>* bound : {&bounds_.lower_bound, &bounds_.upper_bound}) {
    // A bound of another type is refused up front, because its bytes would be compared with the
    // column as if they were of the field's type. For JSON this sees only the outer type;
    // search_on_json checks the leaves.
    if (bound->is_unbounded() || bound->value.typ() == field_type.value_type()) continue;
    std::string text = "Field is of type ";
    text.append(field_type.value_type().name()).append(", but got term of type ").append(bound->value.typ().name());
    throw ScrivelError::invalid_argument(std::move(text));
  }
  // The name comes from the first set bound alone, so both bounds must belong to the same field
  // and, within JSON, to the same path.
  const std::string name = first->get_full_path(schema);
  const fastfield::FastFieldReaders& fast = segment.fast_fields();
  try {
    switch (field_type.kind()) {
      case schema::FieldType::Kind::Str: return search_on_dictionary(bytes_of(fast.str(name)), bounds_, false, boost);
      case schema::FieldType::Kind::Bytes: return search_on_dictionary(fast.bytes(name), bounds_, false, boost);
      case schema::FieldType::Kind::IpAddr: return search_on_ip(fast, name, bounds_, boost);
      case schema::FieldType::Kind::U64:
      case schema::FieldType::Kind::I64:
      case schema::FieldType::Kind::F64:
      case schema::FieldType::Kind::Bool:
      case schema::FieldType::Kind::Date: {
        static constexpr std::array<ColumnType, 4> FIXED = {ColumnType::U64, ColumnType::I64, ColumnType::F64,
                                                            ColumnType::DateTime};
        // Both bounds are converted before the NaN test, so a malformed term is reported even when
        // the other bound is NaN.
        const U64Bound lower = fixed_bound(bounds_.lower_bound);
        const U64Bound upper = fixed_bound(bounds_.upper_bound);
        // NaN is no number to compare with: such a bound admits nothing.
        if (is_nan_bound(bounds_.lower_bound) || is_nan_bound(bounds_.upper_bound)) return empty_scorer();
        return search_on_fixed(fast, name, FIXED, lower, upper, boost);
      }
      case schema::FieldType::Kind::JsonObject: return search_on_json(fast, name, bounds_, *first, boost);
      // Leaves the switch for the error at the end; RangeQuery::weight sends facet terms to the
      // dictionary instead.
      case schema::FieldType::Kind::Facet: break;
    }
  } catch (const common::IoError& e) {
    throw ScrivelError::io_error(e);
  }
  throw ScrivelError::invalid_argument("A facet field is not answered from its column");
}

// Uses a boost of 1, so the value reported is the unboosted constant. The test for END_OF_DOCS
// keeps an exhausted scorer from passing as a match.
Explanation FastFieldRangeWeight::explain(const SegmentReader& segment, DocId doc) const {
  ScorerPtr scorer = this->scorer(segment, 1.0f);
  if (doc != END_OF_DOCS && scorer->seek(doc) == doc) return Explanation("Const", scorer->score());
  throw does_not_match(doc);
}

}  // namespace scrivel::query::range_query
