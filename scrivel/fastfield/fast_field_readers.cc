/*
 * Finds the columns of fast fields by the names callers use. resolve_field() turns a name, which
 * may carry a JSON path, into a column name; the lookups then read the columns stored under it and
 * choose by type. An unknown name or a missing type gives nullopt, a field not configured as fast
 * throws, and I/O errors met in these lookups come out as ScrivelError.
 */
#include "scrivel/fastfield/fast_field_readers.h"

#include <algorithm>
#include <vector>

#include "scrivel/common/debug_text.h"
#include "scrivel/common/io_error.h"
#include "scrivel/common/json_path_writer.h"
#include "scrivel/error/error.h"
#include "scrivel/schema/term.h"

namespace scrivel::fastfield {
FastFieldReaders FastFieldReaders::open(const common::FileSlice& file, schema::Schema schema) {
  return FastFieldReaders(
      std::make_shared<const columnar::ColumnarReader>(columnar::ColumnarReader::open(file)),
      std::move(schema));
}

std::optional<std::string> FastFieldReaders::resolve_field(std::string_view field_name) const {
  const auto found = schema_.find_field(field_name);
  if (!found) return std::nullopt;
  const auto& [field, path] = *found;
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const schema::FieldType& type = entry.field_type();
  // A path below a field that is not JSON names nothing, so it counts as not found. Testing this
  // first keeps it from throwing when that field is not fast either.
  if (!path.empty() && !type.is_json()) return std::nullopt;
  if (!type.is_fast()) {
    throw error::ScrivelError::invalid_argument("Field " + common::debug_quoted(field_name) +
                                                " is not configured as fast field");
  }
  if (path.empty()) return entry.name();
  common::JsonPathWriter writer;
  writer.push(entry.name());
  // Set after the field name went in and before the path segments, which are the part this JSON
  // option is about.
  writer.set_expand_dots(type.json_object_options()->is_expand_dots_enabled());
  for (const std::string& segment : schema::split_json_path(path)) writer.push(segment);
  return writer.as_str();
}

std::optional<columnar::DynamicColumnHandle> FastFieldReaders::dynamic_column_handle(
    std::string_view field_name, columnar::ColumnType type) const {
  const std::optional<std::string> column_name = resolve_field(field_name);
  if (!column_name) return std::nullopt;
  // The loop keeps the returned handles alive until it ends, so the matching one can be moved out.
  for (columnar::DynamicColumnHandle& handle :
       error::io_errors_as_scrivel_errors([&] { return columnar_->read_columns(*column_name); })) {
    if (handle.column_type() == type) return std::move(handle);
  }
  return std::nullopt;
}

std::optional<columnar::DynamicColumn> FastFieldReaders::open_typed(
    std::string_view field_name, columnar::ColumnType type) const {
  const std::optional<columnar::DynamicColumnHandle> handle =
      dynamic_column_handle(field_name, type);
  if (!handle) return std::nullopt;
  return error::io_errors_as_scrivel_errors([&] { return handle->open(); });
}

std::optional<columnar::StrColumn> FastFieldReaders::str(std::string_view field_name) const {
  return open_as<columnar::StrColumn>(field_name, columnar::ColumnType::Str);
}

std::optional<columnar::BytesColumn> FastFieldReaders::bytes(std::string_view field_name) const {
  return open_as<columnar::BytesColumn>(field_name, columnar::ColumnType::Bytes);
}

std::optional<std::pair<columnar::Column<std::uint64_t>, columnar::ColumnType>>
FastFieldReaders::u64_lenient_for_type(std::optional<std::span<const columnar::ColumnType>> allowed,
                                       std::string_view field_name) const {
  const std::optional<std::string> column_name = resolve_field(field_name);
  if (!column_name) return std::nullopt;
  for (const columnar::DynamicColumnHandle& handle :
       error::io_errors_as_scrivel_errors([&] { return columnar_->read_columns(*column_name); })) {
    // No list at all accepts every type, while an empty list accepts none. The first handle that
    // passes wins, in the order read_columns gives, even if a later one would also fit.
    if (allowed &&
        std::find(allowed->begin(), allowed->end(), handle.column_type()) == allowed->end())
      continue;
    // The type goes back with the column, since the u64 values alone do not tell which type was
    // picked.
    return std::pair{error::io_errors_as_scrivel_errors([&] { return handle.open_u64_lenient(); }), handle.column_type()};
  }
  return std::nullopt;
}

}  // namespace scrivel::fastfield
