/*
 * Converts column types to and from their one-byte codes and names, and builds the directory key
 * of a named column.
 */
#include "scrivel/columnar/column_type.h"

namespace scrivel::columnar {

std::optional<ColumnType> column_type_from_code(std::uint8_t code) {
  // Relies on the codes running without gaps up to DateTime; a type added after it must take its
  // place here.
  if (code > to_code(ColumnType::DateTime)) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  return "?";
}

std::string_view numerical_type_name(NumericalType type) { return column_type_name(to_column_type(type)); }

void prepare_key(std::span<const std::uint8_t> name, ColumnType type, std::vector<std::uint8_t>* key) {
  // Replaces old content, so one buffer can serve many keys. The name "ab" with Bool gives 61 62
  // 00 05 in hex.
  key->assign(name.begin(), name.end());
  key->push_back(0);
  key->push_back(to_code(type));
}

}  // namespace scrivel::columnar
