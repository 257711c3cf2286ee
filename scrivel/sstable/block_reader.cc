/*
 * Steps through length-prefixed blocks: read_block takes one block off the unread bytes and
 * exposes its content, from which deserialize_u64 then reads numbers.
 */
#include "scrivel/sstable/block_reader.h"

#include "src/base/endian.h"
#include "scrivel/common/io_error.h"
#include "scrivel/sstable/vint.h"

namespace scrivel::sstable {

bool BlockReader::read_block() {
  // Reset before any exit, so a false return leaves an empty buffer, not the previous block.
  offset_ = 0;
  buffer_ = {};
  if (reader_.empty()) return false;
  if (reader_.size() < 4) throw common::IoError(common::IoErrorKind::UnexpectedEof, "failed to read block_len");
  const std::uint32_t block_len = ruvonex::base::load_le<std::uint32_t>(reader_.data());
  reader_ = reader_.subspan(4);
  if (block_len <= 1) return false;
  // The length is at least 2 here, so passing this check also guarantees the flag byte.
  if (reader_.size() < block_len) throw common::IoError(common::IoErrorKind::UnexpectedEof, "failed to read block content");
  if (reader_[0] == 1) throw common::IoError(common::IoErrorKind::Unsupported, "zstd-compression feature is not enabled");
  buffer_ = reader_.subspan(1, block_len - 1);
  reader_ = reader_.subspan(block_len);
  return true;
}

std::uint64_t BlockReader::deserialize_u64() {
  return vint::read_complete(buffer_, &offset_);
}

}  // namespace scrivel::sstable
