/*
 * Packs parts one after another into a body that ends in a table of their starts, and reads such a
 * body back. Opening a part records the running byte count; closing turns those starts into deltas
 * and appends the table. Reading works from the tail: length, table, then parts, with each start
 * checked against the space before the table, after which lookups slice the shared data by
 * address.
 */
#include "scrivel/directory/composite_file.h"

#include "scrivel/common/panic.h"
#include "scrivel/common/vint.h"
#include "src/base/endian.h"

namespace scrivel::directory {
namespace {

[[noreturn]] void corrupt(const std::string& what) {
  throw common::IoError(common::IoErrorKind::InvalidData, "Composite file corrupted: " + what);
}

}  // namespace

CompositeWrite::PartWriter& CompositeWrite::for_field_with_idx(schema::Field field,
                                                               std::uint64_t idx) {
  const FileAddr addr{field, idx};
  // Linear scan over the parts opened so far. A repeated address would otherwise reach the table,
  // where the reader keeps just the later entry.
  for (const auto& [known, start] : offsets_) {
    if (known == addr)
      common::panic("composite file part opened twice: " + field.debug() + " idx " +
                    std::to_string(idx));
  }
  offsets_.emplace_back(addr, write_.written_bytes());
  return write_;
}

void CompositeWrite::close() {
  if (!file_) common::panic("composite file closed twice");
  // Taking the handle out first leaves file_ null even if a write below throws, so a second call
  // panics instead of appending another table.
  const WritePtr file = std::move(file_);
  std::vector<std::uint8_t> table;
  common::VInt::serialize_into_vec(offsets_.size(), &table);
  std::uint64_t previous = 0;
  for (const auto& [addr, start] : offsets_) {
    common::VInt::serialize_into_vec(start - previous, &table);
    ruvonex::base::append_le<std::uint32_t>(&table, addr.field.field_id());
    common::VInt::serialize_into_vec(addr.idx, &table);
    previous = start;
  }
  // The size is evaluated before the append, so the stored length excludes its own four bytes.
  ruvonex::base::append_le<std::uint32_t>(&table, static_cast<std::uint32_t>(table.size()));
  file->write_all(table);
  file->flush();
  file->terminate();
}

CompositeFile CompositeFile::open(const common::FileSlice& data) {
  const std::uint64_t n = data.len();
  if (n < 4) corrupt("the body has " + std::to_string(n) + " bytes, fewer than its table length");
  const common::SharedBytes len_bytes = data.read_bytes_slice({n - 4, n});
  const std::uint64_t footer_len = ruvonex::base::load_le<std::uint32_t>(len_bytes.data());
  // Keeps the subtraction below from wrapping: a 5-byte body claiming a 2-byte table is refused,
  // as only 1 byte precedes the length.
  if (footer_len > n - 4) {
    corrupt("its table of " + std::to_string(footer_len) + " bytes is larger than the body");
  }
  const std::uint64_t footer_start = n - 4 - footer_len;
  const common::SharedBytes table = data.read_bytes_slice({footer_start, n - 4});
  common::Bytes in = table.as_slice();

  // Every entry takes at least 6 bytes of the table, so the loop is bounded
  // by the table's size whatever the count claims.
  const std::uint64_t count = common::VInt::deserialize_u64(in);
  std::vector<std::pair<FileAddr, std::uint64_t>> entries;
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t delta = common::VInt::deserialize_u64(in);
    // offset never exceeds footer_start, so this subtraction cannot wrap, and testing before
    // adding keeps the sum from overflowing.
    if (delta > footer_start - offset) corrupt("a part starts beyond the parts' end");
    offset += delta;
    std::uint8_t field_bytes[4];
    common::read_exact_from(in, field_bytes);
    const std::uint64_t idx = common::VInt::deserialize_u64(in);
    entries.emplace_back(
        FileAddr{schema::Field(ruvonex::base::load_le<std::uint32_t>(field_bytes)), idx}, offset);
  }
  std::map<FileAddr, common::ByteRange> index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Parts of 5, 0 and 1 bytes start at 0, 5 and 5 with the table at 6, giving the ranges 0-5,
    // 5-5 and 5-6. The vector keeps table order, which the map, sorted by address, loses.
    const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : footer_start;
    index.insert_or_assign(entries[i].first, common::ByteRange{entries[i].second, end});
  }
  return CompositeFile(data.slice_to(footer_start), std::move(index));
}

std::optional<common::FileSlice> CompositeFile::open_read_with_idx(schema::Field field,
                                                                   std::uint64_t idx) const {
  const auto it = offsets_index_.find(FileAddr{field, idx});
  if (it == offsets_index_.end()) return std::nullopt;
  return data_.slice(it->second.start, it->second.end);
}

}  // namespace scrivel::directory
