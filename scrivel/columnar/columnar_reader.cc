/*
 * Validates a columnar file from its end backwards and turns directory entries into column
 * handles. Opening checks the footer, then splits what precedes it into column data and directory.
 * Both lookups stream directory entries through to_handle, which checks key and byte range before
 * slicing, so a bad type code or range surfaces on lookup rather than on opening. A handle reads
 * its bytes when opened, picks the decoder by column type and checks the decoded shape against the
 * file's row count.
 */
#include "scrivel/columnar/columnar_reader.h"

#include <cstring>

#include "scrivel/columnar/column.h"
#include "scrivel/common/debug_text.h"
#include "src/base/endian.h"

namespace scrivel::columnar {

using common::IoError;
using common::IoErrorKind;

ColumnarReader ColumnarReader::open(const common::FileSlice& file) {
  const std::uint64_t len = file.len();
  if (len < FOOTER_LEN) {
    throw IoError::invalid_data("columnar file of " + std::to_string(len) + " bytes is shorter than its footer");
  }
  const auto [rest, footer_slice] = file.split_from_end(FOOTER_LEN);
  const common::SharedBytes footer = footer_slice.read_bytes();
  const std::uint8_t* f = footer.data();
  const auto version = ruvonex::base::load_le<std::uint32_t>(f + 12);
  if (std::memcmp(f + 16, MAGIC_BYTES, 4) != 0 || (version != 1 && version != 2)) throw IoError::invalid_data("Invalid data");
  const auto dir_len = ruvonex::base::load_le<std::uint64_t>(f);
  const auto num_docs = ruvonex::base::load_le<std::uint32_t>(f + 8);
  // Compared with rest, not len, because the footer is already cut off. In a 52-byte file with a
  // 20-byte footer, 32 is the largest directory length accepted, and it leaves empty column data.
  if (dir_len > rest.len()) {
    throw IoError::invalid_data("column directory of " + std::to_string(dir_len) + " bytes in a columnar file of " +
                  std::to_string(len) + " bytes");
  }
  auto [data, dir] = rest.split_from_end(dir_len);
  return ColumnarReader(Directory::open(dir), std::move(data), num_docs, static_cast<Version>(version));
}

DynamicColumnHandle ColumnarReader::to_handle(std::span<const std::uint8_t> key, const common::ByteRange& range) const {
  if (key.empty()) throw IoError::invalid_data("Empty column name.");
  // iter_columns takes size - 2 as the name length, so a shorter key would wrap that subtraction
  // around.
  if (key.size() < 2) throw IoError::invalid_data("column key of one byte has no separator");
  const std::uint8_t code = key.back();
  const auto type = column_type_from_code(code);
  if (!type) throw IoError::invalid_data("Unknown column code `" + std::to_string(code) + "`");
  // The second test bounds end, and the first then keeps start within the data too.
  if (range.start > range.end || range.end > column_data_.len()) {
    throw IoError::invalid_data("column range " + std::to_string(range.start) + ".." + std::to_string(range.end) +
                  " beyond the column data of " + std::to_string(column_data_.len()) + " bytes");
  }
  return DynamicColumnHandle(column_data_.slice(range.start, range.end), *type, format_version_, num_docs_);
}

// Keys are name, 0, type code, so the half-open range from name+0 to name+1 spans the codes of one
// name. For "a" that is 61 00 up to 61 01: 61 00 04 falls inside, while "ab" (61 62 00 ..) lies
// above. An unknown name gives an empty vector.
std::vector<DynamicColumnHandle> ColumnarReader::read_columns(std::string_view name) const {
  std::vector<std::uint8_t> lower(name.begin(), name.end());
  lower.push_back(0);
  std::vector<std::uint8_t> upper = lower;
  upper.back() = 1;
  auto stream = column_dictionary_.range().ge(lower).lt(upper).into_stream();
  std::vector<DynamicColumnHandle> handles;
  while (stream.advance()) handles.push_back(to_handle(stream.key(), stream.value()));
  return handles;
}

std::vector<std::pair<std::string, DynamicColumnHandle>> ColumnarReader::iter_columns() const {
  auto stream = column_dictionary_.stream();
  std::vector<std::pair<std::string, DynamicColumnHandle>> columns;
  while (stream.advance()) {
    const auto key = stream.key();
    // to_handle runs before the name is cut because it rejects keys under two bytes. One bad entry
    // throws and fails the whole listing.
    DynamicColumnHandle handle = to_handle(key, stream.value());
    columns.emplace_back(common::lossy_utf8(key.first(key.size() - 2)), std::move(handle));
  }
  return columns;
}

namespace {

template <typename C>
C checked(C column, std::uint32_t num_docs) {
  check_column_shape(column.index(), column.num_values(), num_docs);
  return column;
}

// Checks the ordinal column, which carries the index and values of a bytes column; the result is
// dropped because only the throw counts.
BytesColumn checked_bytes(BytesColumn column, std::uint32_t num_docs) {
  checked(column.term_ord_column(), num_docs);
  return column;
}

}  // namespace

DynamicColumn DynamicColumnHandle::open() const {
  common::SharedBytes bytes = file_slice_.read_bytes();
  const Version v = format_version_;
  switch (column_type_) {
    case ColumnType::I64: return DynamicColumn(checked(open_column_u64<std::int64_t>(std::move(bytes), v), num_docs_));
    case ColumnType::U64: return DynamicColumn(checked(open_column_u64<std::uint64_t>(std::move(bytes), v), num_docs_));
    case ColumnType::F64: return DynamicColumn(checked(open_column_u64<double>(std::move(bytes), v), num_docs_));
    case ColumnType::Bool: return DynamicColumn(checked(open_column_u64<bool>(std::move(bytes), v), num_docs_));
    case ColumnType::DateTime: return DynamicColumn(checked(open_column_u64<common::DateTime>(std::move(bytes), v), num_docs_));
    case ColumnType::IpAddr: return DynamicColumn(checked(open_column_u128(std::move(bytes), v), num_docs_));
    case ColumnType::Bytes: return DynamicColumn(checked_bytes(open_column_bytes(std::move(bytes), v), num_docs_));
    case ColumnType::Str: return DynamicColumn(StrColumn(checked_bytes(open_column_bytes(std::move(bytes), v), num_docs_)));
  }
  throw IoError::invalid_data("Unknown column type");
}

Column<std::uint64_t> DynamicColumnHandle::open_u64_lenient() const {
  common::SharedBytes bytes = file_slice_.read_bytes();
  switch (column_type_) {
    case ColumnType::Bytes:
    case ColumnType::Str: return checked(open_column_bytes(std::move(bytes), format_version_).term_ord_column(), num_docs_);
    case ColumnType::IpAddr: return checked(open_column_u128_as_compact_u64(std::move(bytes), format_version_), num_docs_);
    // I64, U64, F64, Bool and DateTime share the u64 layout, so their codes are read without
    // mapping them back to the type.
    default: return checked(open_column_u64<std::uint64_t>(std::move(bytes), format_version_), num_docs_);
  }
}

}  // namespace scrivel::columnar
