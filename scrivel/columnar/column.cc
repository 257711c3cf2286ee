/*
 * Opens serialized columns and converts them between types. A plain column is split by its
 * trailing length into an index, which maps rows to value positions, and the values; a bytes
 * column is split the same way into a dictionary and a nested column of term ordinals. Reading a
 * bytes or string row therefore goes from row to ordinals to dictionary keys. Inconsistent
 * lengths, counts or ordinals are reported as InvalidData.
 */
#include "scrivel/columnar/column.h"

#include <string>

#include "scrivel/columnar/compact_space.h"
#include "scrivel/columnar/u64_codecs.h"
#include "src/base/endian.h"

namespace scrivel::columnar {

using common::IoError;
using common::IoErrorKind;

namespace {

// (first part, second part) of [part | ... | u32 length of the first part].
std::pair<common::SharedBytes, common::SharedBytes> split_trailing_len(const common::SharedBytes& bytes) {
  const std::uint64_t len = bytes.len();
  // Must come before the trailer is read: with fewer than 4 bytes, len - 4 would wrap around.
  if (len < 4) throw IoError(IoErrorKind::InvalidData, "column of " + std::to_string(len) + " bytes");
  const std::uint32_t n = ruvonex::base::load_le<std::uint32_t>(bytes.data() + len - 4);
  if (n > len - 4) {
    throw IoError(IoErrorKind::InvalidData, "column part of " + std::to_string(n) + " bytes in a column of " + std::to_string(len));
  }
  // In a column of 20 bytes whose trailer says 5, the parts are [0, 5) and [5, 16). A trailer of
  // 16 is still accepted and leaves the second part empty.
  return {bytes.slice(0, n), bytes.slice(n, len - 4)};
}

}  // namespace

void throw_index_beyond_values() {
  throw IoError(IoErrorKind::InvalidData, "column index points past the column's values");
}

// Compares the counts of the index with those of the values and rows, and throws when they
// disagree. It reads only totals and the two end offsets, so no row is visited.
void check_column_shape(const ColumnIndex& index, std::uint32_t num_vals, std::uint32_t num_docs) {
  bool ok = true;
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty: ok = num_vals == 0; break;
    case ColumnIndex::Kind::Full: ok = num_vals == num_docs; break;
    // Rows without a value take no slot: 10 rows of which 4 are non-null need exactly 4 values.
    case ColumnIndex::Kind::Optional:
      ok = index.optional_index()->num_docs() == num_docs && index.optional_index()->num_non_null_docs() == num_vals;
      break;
    case ColumnIndex::Kind::Multivalued: {
      const MultiValueIndex& m = *index.multivalue_index();
      const auto& start = *m.start_index_column;
      if (m.optional_index) ok = m.optional_index->num_docs() == num_docs;
      // Start offsets must run from 0 to the number of values: 0, 2, 5 fits 5 values and fails for
      // 6. The size test comes first because num_vals() - 1 would wrap on an empty list.
      ok = ok && start.num_vals() > 0 && start.get_val(0) == 0 && start.get_val(start.num_vals() - 1) == num_vals;
      break;
    }
  }
  if (!ok) {
    throw IoError(IoErrorKind::InvalidData, "column of " + std::to_string(num_vals) + " values does not fit its index of " +
                                                std::to_string(num_docs) + " rows");
  }
}

template <typename T>
Column<T> open_column_u64(common::SharedBytes bytes, Version version) {
  auto [index, values] = split_trailing_len(bytes);
  ColumnIndex column_index = open_column_index(std::move(index), version);
  return Column<T>(std::move(column_index), load_u64_based_column_values<T>(std::move(values)));
}

// The template is defined in this source file, so other translation units can link only the types
// instantiated here; a new value type needs its own line.
template Column<std::uint64_t> open_column_u64(common::SharedBytes, Version);
template Column<std::int64_t> open_column_u64(common::SharedBytes, Version);
template Column<double> open_column_u64(common::SharedBytes, Version);
template Column<bool> open_column_u64(common::SharedBytes, Version);
template Column<common::DateTime> open_column_u64(common::SharedBytes, Version);

// Addresses stay in their compressed form; the mapping column turns what the decompressor yields
// into an Ipv6Addr.
Column<Ipv6Addr> open_column_u128(common::SharedBytes bytes, Version version) {
  auto [index, values] = split_trailing_len(bytes);
  ColumnIndex column_index = open_column_index(std::move(index), version);
  return Column<Ipv6Addr>(std::move(column_index),
                          std::make_shared<MonotonicMappingColumn<CompactSpaceDecompressor, U128ToIp>>(
                              open_u128_column_values(std::move(values))));
}

// Takes the same bytes as open_column_u128 and opens the index the same way. Only the wrapper
// around the decompressor differs, so the rows line up while the values come out as u64.
Column<std::uint64_t> open_column_u128_as_compact_u64(common::SharedBytes bytes, Version version) {
  auto [index, values] = split_trailing_len(bytes);
  ColumnIndex column_index = open_column_index(std::move(index), version);
  return Column<std::uint64_t>(std::move(column_index),
                               std::make_shared<CompactSpaceU64Accessor>(open_u128_column_values(std::move(values))));
}

BytesColumn open_column_bytes(common::SharedBytes bytes, Version version) {
  auto [dictionary, ords] = split_trailing_len(bytes);
  // Taken before the dictionary is moved away, for the check on the term count below.
  const std::uint64_t dictionary_len = dictionary.len();
  auto dict = std::make_shared<const VoidDictionary>(VoidDictionary::open(common::FileSlice::from_bytes(std::move(dictionary))));
  // Every key takes at least one byte, so a larger count is damage; callers
  // size per-term tables by it.
  if (dict->num_terms() > dictionary_len) {
    throw IoError(IoErrorKind::InvalidData, "dictionary of " + std::to_string(dictionary_len) + " bytes claims " +
                                                std::to_string(dict->num_terms()) + " terms");
  }
  // The second part is a complete u64 column with a trailer of its own, so it is split once more
  // in there.
  return BytesColumn(std::move(dict), open_column_u64<std::uint64_t>(std::move(ords), version));
}

StrColumn open_column_str(common::SharedBytes bytes, Version version) {
  return StrColumn(open_column_bytes(std::move(bytes), version));
}

// Walks the dictionary from its first term until the ordinal comes up, so the cost grows with the
// ordinal. An ordinal past the last term gives nullopt. The key is copied out because the stream
// ends with the call.
std::optional<std::vector<std::uint8_t>> BytesColumn::ord_to_bytes(std::uint64_t ord) const {
  auto stream = dictionary_->stream();
  while (stream.advance()) {
    if (stream.term_ord() == ord) {
      const auto key = stream.key();
      return std::vector<std::uint8_t>(key.begin(), key.end());
    }
  }
  return std::nullopt;
}

// Resolves the row's ordinals one at a time, each with its own walk through the dictionary, and
// keeps their order and repeats. A row without values gives an empty vector.
std::vector<std::vector<std::uint8_t>> BytesColumn::values_for_doc(std::uint32_t row) const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const std::uint64_t ord : term_ord_column_.values_for_doc(row)) {
    auto bytes = ord_to_bytes(ord);
    // Here the ordinal comes from the column itself, so a miss means its two parts disagree and is
    // an error, unlike in ord_to_bytes, where the caller chose it.
    if (!bytes) throw IoError(IoErrorKind::InvalidData, "term ordinal " + std::to_string(ord) + " beyond the dictionary");
    out.push_back(std::move(*bytes));
  }
  return out;
}

std::optional<std::string> StrColumn::ord_to_str(std::uint64_t ord) const {
  auto bytes = bytes_.ord_to_bytes(ord);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string> StrColumn::values_for_doc(std::uint32_t row) const {
  std::vector<std::string> out;
  for (const auto& bytes : bytes_.values_for_doc(row)) out.emplace_back(bytes.begin(), bytes.end());
  return out;
}

ColumnType DynamicColumn::column_type() const {
  // Indexed by the alternative column_ holds, so the entries must stay in the order of those
  // alternatives.
  static constexpr ColumnType TYPES[] = {ColumnType::Bool, ColumnType::I64,      ColumnType::U64,   ColumnType::F64,
                                         ColumnType::IpAddr, ColumnType::DateTime, ColumnType::Bytes, ColumnType::Str};
  return TYPES[column_.index()];
}

// Converts without rewriting data: the result reuses the row index and wraps the values in a
// mapping. Whether the target fits is decided for the whole column from its extremes, so one value
// out of range refuses every row. Doubles are not turned into integers, and non-numeric columns
// give nullopt.
std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) const {
  const auto* i64 = get<Column<std::int64_t>>();
  const auto* u64 = get<Column<std::uint64_t>>();
  const auto* f64 = get<Column<double>>();
  switch (target) {
    case NumericalType::I64:
      if (i64) return *this;
      // A maximum of 2^63 - 1 still converts; 2^63 does not.
      if (u64 && u64->values()->max_value() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return DynamicColumn(Column<std::int64_t>(u64->index(), map_shared<MapU64ToI64>(u64->values())));
      }
      return std::nullopt;
    case NumericalType::U64:
      if (u64) return *this;
      // A minimum of 0 converts, -1 does not; no upper check is needed, as every non-negative i64
      // fits in a u64.
      if (i64 && i64->values()->min_value() >= 0) {
        return DynamicColumn(Column<std::uint64_t>(i64->index(), map_shared<MapI64ToU64>(i64->values())));
      }
      return std::nullopt;
    case NumericalType::F64:
      if (f64) return *this;
      // No range check, since both integer types lie within the range of a double, though above
      // 2^53 not every integer has an exact one.
      if (i64) return DynamicColumn(Column<double>(i64->index(), map_shared<MapI64ToF64>(i64->values())));
      if (u64) return DynamicColumn(Column<double>(u64->index(), map_shared<MapU64ToF64>(u64->values())));
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace scrivel::columnar
