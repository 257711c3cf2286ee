/*
 * Streams columns to the output while their keys and ranges gather in an in-memory directory,
 * which is written last with the footer that locates it.
 */
#include "scrivel/columnar/columnar_serializer.h"

#include "src/base/endian.h"

namespace scrivel::columnar {

ColumnSerializer ColumnarSerializer::start_serialize_column(std::span<const std::uint8_t> name, ColumnType type) {
  // The key buffer is shared: a column must be finalized before the next is started, or its range
  // is filed under the wrong key.
  prepare_key(name, type, &prepare_key_buffer_);
  return ColumnSerializer(this, wrt_.written_bytes());
}

void ColumnSerializer::finalize() {
  ColumnarSerializer& s = *columnar_serializer_;
  s.sstable_range_.insert(s.prepare_key_buffer_, common::ByteRange{start_offset_, s.wrt_.written_bytes()});
}

void ColumnarSerializer::finalize(std::uint32_t num_docs) && {
  const std::vector<std::uint8_t> directory = std::move(sstable_range_).finish();
  wrt_.write_all(directory);
  std::vector<std::uint8_t> footer;
  ruvonex::base::append_le(&footer, static_cast<std::uint64_t>(directory.size()));
  ruvonex::base::append_le(&footer, num_docs);
  ruvonex::base::append_le(&footer, static_cast<std::uint32_t>(CURRENT_VERSION));
  footer.insert(footer.end(), std::begin(MAGIC_BYTES), std::end(MAGIC_BYTES));
  wrt_.write_all(footer);
  wrt_.flush();
}

}  // namespace scrivel::columnar
