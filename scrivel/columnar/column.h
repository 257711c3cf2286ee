// Opened columns: Column<T> (column index + values), the dictionary columns
// of bytes and strings, and DynamicColumn, one opened column of any type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scrivel/columnar/column_index.h"
#include "scrivel/columnar/column_type.h"
#include "scrivel/columnar/column_values.h"
#include "scrivel/common/datetime.h"
#include "scrivel/sstable/dictionary.h"

namespace scrivel::columnar {

[[noreturn]] void throw_index_beyond_values();

// Checks that an index over num_docs rows and num_vals values agree: IoError
// (InvalidData) otherwise.
void check_column_shape(const ColumnIndex& index, std::uint32_t num_vals, std::uint32_t num_docs);

template <typename T>
class Column {
 public:
  Column(ColumnIndex index, ColumnValuesPtr<T> values) : index_(std::move(index)), values_(std::move(values)) {}

  const ColumnIndex& index() const { return index_; }
  const ColumnValuesPtr<T>& values() const { return values_; }
  Cardinality get_cardinality() const { return index_.get_cardinality(); }
  std::uint32_t num_values() const { return values_->num_vals(); }

  // The values of one row, in stored order. A damaged index that points past
  // the values throws IoError(InvalidData).
  std::vector<T> values_for_doc(std::uint32_t row) const {
    const RowRange r = checked_row_ids(row);
    std::vector<T> out;
    for (std::uint32_t i = r.start; i < r.end; ++i) out.push_back(values_->get_val(i));
    return out;
  }
  std::optional<T> first(std::uint32_t row) const {
    const RowRange r = checked_row_ids(row);
    if (r.start >= r.end) return std::nullopt;
    return values_->get_val(r.start);
  }
  // Rows (documents) the column covers, with a value or not.
  std::uint32_t num_docs() const { return index_.num_docs(values_->num_vals()); }
  // The rows in `rows` with a value in `range`, ascending and distinct.
  std::vector<std::uint32_t> get_docids_for_value_range(ValueRange<T> range, RowRange rows) const {
    std::vector<std::uint32_t> out;
    get_docids_for_value_range(range, rows, &out);
    return out;
  }
  // The same into `out`, whose old content is dropped but whose memory is
  // kept: scans window by window reuse one buffer.
  void get_docids_for_value_range(ValueRange<T> range, RowRange rows, std::vector<std::uint32_t>* out) const {
    out->clear();
    const RowRange positions = index_.docid_range_to_rowids(rows);
    if (positions.start >= positions.end) return;
    values_->get_row_ids_for_value_range(range, positions, out);
    index_.select_batch_in_place(rows.start, out);
  }

 private:
  RowRange checked_row_ids(std::uint32_t row) const {
    const RowRange r = index_.value_row_ids(row);
    if (r.end > values_->num_vals() || r.start > r.end) throw_index_beyond_values();
    return r;
  }

  ColumnIndex index_;
  ColumnValuesPtr<T> values_;
};

using VoidDictionary = sstable::Dictionary<sstable::VoidSSTable>;

class BytesColumn {
 public:
  BytesColumn(std::shared_ptr<const VoidDictionary> dictionary, Column<std::uint64_t> term_ord_column)
      : dictionary_(std::move(dictionary)), term_ord_column_(std::move(term_ord_column)) {}
  const VoidDictionary& dictionary() const { return *dictionary_; }
  const Column<std::uint64_t>& term_ord_column() const { return term_ord_column_; }
  std::uint64_t num_terms() const { return dictionary_->num_terms(); }
  // The key of ordinal `ord`; none beyond the dictionary.
  std::optional<std::vector<std::uint8_t>> ord_to_bytes(std::uint64_t ord) const;
  // The byte strings of one row, in stored order.
  std::vector<std::vector<std::uint8_t>> values_for_doc(std::uint32_t row) const;

 private:
  std::shared_ptr<const VoidDictionary> dictionary_;  // distinct values, ascending
  Column<std::uint64_t> term_ord_column_;
};

class StrColumn {
 public:
  explicit StrColumn(BytesColumn bytes) : bytes_(std::move(bytes)) {}
  const BytesColumn& bytes_column() const { return bytes_; }
  std::optional<std::string> ord_to_str(std::uint64_t ord) const;
  std::vector<std::string> values_for_doc(std::uint32_t row) const;

 private:
  BytesColumn bytes_;
};

class DynamicColumn {
 public:
  using Variant = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<common::DateTime>, BytesColumn, StrColumn>;
  explicit DynamicColumn(Variant column) : column_(std::move(column)) {}

  ColumnType column_type() const;
  // The same column presented as another numerical type, or none.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) const;

  const Variant& variant() const { return column_; }
  template <typename C>
  const C* get() const {
    return std::get_if<C>(&column_);
  }

 private:
  Variant column_;
};

// Openers over one column's bytes (index | values | u32 index length, or
// dictionary | term-ordinal column | u32 dictionary length).
template <typename T>
Column<T> open_column_u64(common::SharedBytes bytes, Version version);
Column<Ipv6Addr> open_column_u128(common::SharedBytes bytes, Version version);
// An IpAddr column as its compact-space codes.
Column<std::uint64_t> open_column_u128_as_compact_u64(common::SharedBytes bytes, Version version);
BytesColumn open_column_bytes(common::SharedBytes bytes, Version version);
StrColumn open_column_str(common::SharedBytes bytes, Version version);

}  // namespace scrivel::columnar
