// FastFieldReaders: a segment's columns looked up by schema field name. A
// name is a field name, optionally followed by a dotted path into a JSON
// field ("attrs.color"; a backslash escapes a dot); it resolves to the column
// name the fast-field writer used. Immutable once opened; shared by search
// threads.
//
// Errors: a field that exists but is not fast throws ScrivelError
// InvalidArgument; failures reading the column directory or opening a column
// throw ScrivelError IoError. A name that matches no field, or a path on a
// field that is not a JSON object, is simply absent.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "scrivel/columnar/column.h"
#include "scrivel/columnar/column_type.h"
#include "scrivel/columnar/columnar_reader.h"
#include "scrivel/common/file_slice.h"
#include "scrivel/schema/schema.h"

namespace scrivel::fastfield {

// The column type whose values are T.
template <typename T>
struct ColumnTypeOf;
template <>
struct ColumnTypeOf<std::uint64_t>
    : std::integral_constant<columnar::ColumnType, columnar::ColumnType::U64> {};
template <>
struct ColumnTypeOf<std::int64_t>
    : std::integral_constant<columnar::ColumnType, columnar::ColumnType::I64> {};
template <>
struct ColumnTypeOf<double>
    : std::integral_constant<columnar::ColumnType, columnar::ColumnType::F64> {};
template <>
struct ColumnTypeOf<bool>
    : std::integral_constant<columnar::ColumnType, columnar::ColumnType::Bool> {};
template <>
struct ColumnTypeOf<common::DateTime>
    : std::integral_constant<columnar::ColumnType, columnar::ColumnType::DateTime> {};
template <>
struct ColumnTypeOf<columnar::Ipv6Addr>
    : std::integral_constant<columnar::ColumnType, columnar::ColumnType::IpAddr> {};

class FastFieldReaders {
 public:
  // Opens the columnar file; its errors (common::IoError) pass through.
  static FastFieldReaders open(const common::FileSlice& file, schema::Schema schema);

  // The column name `field_name` stands for, or none.
  std::optional<std::string> resolve_field(std::string_view field_name) const;
  // The column of that name and type, unopened, or none.
  std::optional<columnar::DynamicColumnHandle> dynamic_column_handle(
      std::string_view field_name, columnar::ColumnType type) const;

  std::optional<columnar::StrColumn> str(std::string_view field_name) const;
  std::optional<columnar::BytesColumn> bytes(std::string_view field_name) const;
  template <typename T>
  std::optional<columnar::Column<T>> column_opt(std::string_view field_name) const {
    return open_as<columnar::Column<T>>(field_name, ColumnTypeOf<T>::value);
  }

  // The stored u64 codes of the first column of that name (by ascending type
  // code) whose type is in `allowed` (any type when no list is given), with
  // that type; none when no column qualifies.
  std::optional<std::pair<columnar::Column<std::uint64_t>, columnar::ColumnType>>
  u64_lenient_for_type(std::optional<std::span<const columnar::ColumnType>> allowed,
                       std::string_view field_name) const;

  const columnar::ColumnarReader& columnar() const { return *columnar_; }
  // The same reader, shared with a caller that needs it as a handle (a merge).
  const std::shared_ptr<const columnar::ColumnarReader>& columnar_ptr() const { return columnar_; }
  const schema::Schema& schema() const { return schema_; }

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, schema::Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}
  std::optional<columnar::DynamicColumn> open_typed(std::string_view field_name,
                                                    columnar::ColumnType type) const;
  // The column of that type opened as C; none when it opens as another variant.
  template <typename C>
  std::optional<C> open_as(std::string_view field_name, columnar::ColumnType type) const {
    std::optional<columnar::DynamicColumn> column = open_typed(field_name, type);
    if (!column) return std::nullopt;
    if (const C* typed = column->get<C>()) return *typed;
    return std::nullopt;
  }

  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  schema::Schema schema_;
};

}  // namespace scrivel::fastfield
