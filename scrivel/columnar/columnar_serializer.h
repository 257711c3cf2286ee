// ColumnarSerializer: the output path of a columnar file. Columns are written
// one after the other through a ColumnSerializer, each of which files its key
// and byte range in the directory when finalized; finalize() then appends the
// directory and the footer. Offsets come from counting the bytes written,
// never from seeking. Keys must be finalized in strictly increasing order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scrivel/columnar/column_type.h"
#include "scrivel/common/io.h"
#include "scrivel/common/writer.h"
#include "scrivel/sstable/writer.h"

namespace scrivel::columnar {

class ColumnSerializer;

class ColumnarSerializer {
 public:
  // `output` must outlive the serializer; its errors are thrown unchanged.
  explicit ColumnarSerializer(common::Write* output) : wrt_(output), sstable_range_(std::vector<std::uint8_t>{}) {}

  ColumnSerializer start_serialize_column(std::span<const std::uint8_t> name, ColumnType type);
  // Writes the directory and the footer, then flushes the output.
  void finalize(std::uint32_t num_docs) &&;

 private:
  friend class ColumnSerializer;
  common::CountingWriter<common::Write*> wrt_;  // counts from the start of the file
  sstable::Writer<sstable::RangeSSTable, std::vector<std::uint8_t>> sstable_range_;  // the directory, in memory
  std::vector<std::uint8_t> prepare_key_buffer_;  // key of the column being written
};

// A byte sink for one column; finalize() records the column's range.
class ColumnSerializer {
 public:
  void write_all(common::Bytes bytes) { columnar_serializer_->wrt_.write_all(bytes); }
  void flush() { columnar_serializer_->wrt_.flush(); }
  void finalize();

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer* serializer, std::uint64_t start)
      : columnar_serializer_(serializer), start_offset_(start) {}
  ColumnarSerializer* columnar_serializer_;
  std::uint64_t start_offset_;  // bytes of the file before this column
};

}  // namespace scrivel::columnar
