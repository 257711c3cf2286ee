// ColumnarReader: opens a columnar file (the per-segment column store) and
// finds its columns. Layout:
//
//   column data | directory (range SSTable: key -> byte range) |
//   S: u64 | num_docs: u32 | version: u32 | magic 02 71 77 42
//
// Opening reads the footer and the directory's footer and index only; column
// bytes are read when a column is opened. Every structural fault of the file
// is an IoError of kind InvalidData. The reader, its handles and opened
// columns are immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scrivel/columnar/column_type.h"
#include "scrivel/common/file_slice.h"
#include "scrivel/sstable/dictionary.h"

namespace scrivel::columnar {

class DynamicColumn;
template <typename T>
class Column;

// An unopened column: its bytes inside the file, its type and the file's
// format version.
class DynamicColumnHandle {
 public:
  DynamicColumnHandle(common::FileSlice file_slice, ColumnType column_type, Version format_version, std::uint32_t num_docs)
      : file_slice_(std::move(file_slice)), column_type_(column_type), format_version_(format_version), num_docs_(num_docs) {}

  // Reads the column's bytes and opens it as its type. A column whose index
  // and values disagree with each other or with the file's row count is
  // IoError(InvalidData).
  DynamicColumn open() const;
  // The stored u64 codes whatever the type: the order-preserving codes of
  // numbers, dates and booleans, the term ordinals of Bytes and Str, the
  // compact-space codes of IpAddr.
  Column<std::uint64_t> open_u64_lenient() const;

  ColumnType column_type() const { return column_type_; }
  const common::FileSlice& file_slice() const { return file_slice_; }
  Version format_version() const { return format_version_; }

 private:
  common::FileSlice file_slice_;
  ColumnType column_type_;
  Version format_version_;
  std::uint32_t num_docs_;  // rows of the file, to check the column's shape against
};

class ColumnarReader {
 public:
  // Throws IoError(InvalidData) for a file that is too short, has a bad magic
  // or version ("Invalid data"), or a directory length beyond the file; the
  // directory's own errors pass through.
  static ColumnarReader open(const common::FileSlice& file);

  // The columns named exactly `name`, by ascending type code.
  std::vector<DynamicColumnHandle> read_columns(std::string_view name) const;
  // Every column in key order, with its name (invalid UTF-8 replaced).
  std::vector<std::pair<std::string, DynamicColumnHandle>> iter_columns() const;

  std::uint32_t num_docs() const { return num_docs_; }
  Version format_version() const { return format_version_; }

 private:
  using Directory = sstable::Dictionary<sstable::RangeSSTable>;
  ColumnarReader(Directory dir, common::FileSlice data, std::uint32_t num_docs, Version version)
      : column_dictionary_(std::move(dir)), column_data_(std::move(data)), num_docs_(num_docs), format_version_(version) {}
  DynamicColumnHandle to_handle(std::span<const std::uint8_t> key, const common::ByteRange& range) const;

  Directory column_dictionary_;     // column key -> byte range in the file
  common::FileSlice column_data_;   // bytes 0 .. D of the file
  std::uint32_t num_docs_;          // rows of the segment
  Version format_version_;
};

}  // namespace scrivel::columnar
