/*
 * Cuts a store body into a block area, a skip index and a footer, then serves documents by id. A
 * lookup goes from the id to a checkpoint, on to a decompressed block through the cache, and from
 * the table at the block's end to a byte range. Lookups change no state but the cache, which has
 * its own mutex and atomics. Damage found in a block arises as IoError and leaves the document
 * lookups as ScrivelError.
 */
#include "scrivel/store/store_reader.h"

#include "scrivel/error/error.h"
#include "scrivel/schema/document/binary_deserializer.h"
#include "scrivel/schema/document/de.h"
#include "src/base/endian.h"

namespace scrivel::store {
namespace {

using common::IoError;
using common::IoErrorKind;
using error::ScrivelError;

[[noreturn]] void bad_block(const std::string& what) {
  throw IoError(IoErrorKind::InvalidData, "doc store block " + what);
}

}  // namespace

// A hit moves its list node to the front with splice, which leaves the iterators held in map_
// valid. With capacity 0 the lock is not taken and the call counts as a miss.
std::optional<common::SharedBytes> BlockCache::get(std::uint64_t key) {
  if (capacity_ != 0) {
    std::lock_guard lock(mutex_);
    if (const auto it = map_.find(key); it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      ++hits_;
      return it->second->second;
    }
  }
  ++misses_;
  return std::nullopt;
}

void BlockCache::put(std::uint64_t key, common::SharedBytes block) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  // Two threads can miss on the same block and both bring it here; the second replaces the bytes
  // and refreshes the entry, so a key has one list node.
  if (const auto it = map_.find(key); it != map_.end()) {
    it->second->second = std::move(block);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(block));
  map_[key] = order_.begin();
  if (order_.size() > capacity_) {
    map_.erase(order_.back().first);
    order_.pop_back();
  }
}

StoreReader StoreReader::open(const common::FileSlice& store_file, std::size_t cache_num_blocks) {
  const common::SharedBytes body = store_file.read_bytes();
  const DocStoreFooter footer = DocStoreFooter::extract(body.as_slice());
  // Cannot wrap: extract has already refused a body shorter than the footer. For the 53-byte body
  // in the tests rest is 25; with offset 18 the blocks take bytes 0 to 18 and the index 18 to 25.
  const std::uint64_t rest = body.len() - DocStoreFooter::SIZE_IN_BYTES;
  if (footer.offset > rest) {
    throw IoError(IoErrorKind::InvalidData,
                  "doc store skip index offset " + std::to_string(footer.offset) +
                      " lies beyond the store's " + std::to_string(rest) + " bytes");
  }
  StoreReader reader;
  reader.decompressor_ = footer.decompressor;
  reader.doc_store_version_ = footer.doc_store_version;
  reader.data_ = store_file.slice_to(footer.offset);
  reader.skip_index_ =
      std::make_shared<const SkipIndex>(SkipIndex::open(body.slice(footer.offset, rest)));
  reader.cache_ = std::make_shared<BlockCache>(cache_num_blocks);
  return reader;
}

Checkpoint StoreReader::block_checkpoint(DocId doc_id) const {
  const auto checkpoint = skip_index_->seek(doc_id);
  if (!checkpoint)
    throw ScrivelError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc_id) + ".");
  return *checkpoint;
}

common::SharedBytes StoreReader::read_block(const Checkpoint& checkpoint) const {
  if (auto cached = cache_->get(checkpoint.byte_start)) return *cached;
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > data_.len()) {
    bad_block("range lies outside the block area");
  }
  common::SharedBytes block = decompress_block(
      decompressor_, data_.read_bytes_slice({checkpoint.byte_start, checkpoint.byte_end}));
  cache_->put(checkpoint.byte_start, block);
  return block;
}

common::ByteRange block_read_index(const common::SharedBytes& block, std::uint32_t doc_pos) {
  if (block.len() < 4) bad_block("shorter than its document count");
  // Kept in 64 bits so that count * 4 cannot overflow for a damaged count.
  const std::uint64_t count = ruvonex::base::load_le<std::uint32_t>(block.data() + block.len() - 4);
  if (doc_pos > count) throw ScrivelError::internal_error("Attempted to read doc from wrong block");
  if (count * 4 > block.len() - 4) bad_block("offset table does not fit");
  // Documents come first, then one 32-bit offset per document, then the count. An 18-byte block
  // with one document has its table at 18 - 4 - 4 = 10, and as the last document has no next
  // offset it ends there, giving 0 to 10.
  const std::uint64_t table_start = block.len() - 4 - count * 4;
  if (doc_pos == count) throw common::unexpected_eof();
  const auto entry = [&](std::uint64_t i) {
    return ruvonex::base::load_le<std::uint32_t>(block.data() + table_start + 4 * i);
  };
  const std::uint64_t start = entry(doc_pos);
  const std::uint64_t end = doc_pos + 1 < count ? entry(doc_pos + 1) : table_start;
  if (start > end || end > table_start)
    bad_block("document range is reversed or runs past the offset table");
  return common::ByteRange{start, end};
}

common::SharedBytes StoreReader::get_document_bytes(DocId doc_id) const {
  const Checkpoint checkpoint = block_checkpoint(doc_id);
  common::SharedBytes block;
  common::ByteRange range;
  try {
    block = read_block(checkpoint);
    range = block_read_index(block, doc_id - checkpoint.doc_start);
  } catch (const IoError& e) {
    throw ScrivelError::io_error(e);
  }
  return block.slice(range.start, range.end);
}

schema::document::CompactDoc StoreReader::get(DocId doc_id) const {
  const common::SharedBytes bytes = get_document_bytes(doc_id);
  try {
    return schema::document::deserialize_compact_doc(
        bytes.as_slice(), static_cast<schema::document::DocStoreVersion>(doc_store_version_));
  } catch (const schema::document::DeserializeError& e) {
    throw e.to_scrivel_error();
  }
}

void StoreReader::iter_raw(const fastfield::AliveBitSet* alive,
                           const std::function<void(DocId, const common::SharedBytes&)>& f) const {
  for (const Checkpoint& checkpoint : skip_index_->checkpoints()) {
    std::optional<common::SharedBytes> block;
    for (DocId doc = checkpoint.doc_start; doc < checkpoint.doc_end; ++doc) {
      if (alive != nullptr && (doc >= alive->bitset().max_value() || !alive->is_alive(doc))) continue;
      try {
        // Loaded at the first live document, so a block whose documents are all deleted is neither
        // read nor decompressed.
        if (!block) block = read_block(checkpoint);
        const common::ByteRange range = block_read_index(*block, doc - checkpoint.doc_start);
        // f runs inside the try, so an IoError it throws is also reported as a block error, with
        // its kind kept and its message replaced.
        f(doc, block->slice(range.start, range.end));
      } catch (const IoError& e) {
        throw ScrivelError::io_error(IoError(e.kind(), "error when reading block in doc store"));
      }
    }
  }
}

}  // namespace scrivel::store
