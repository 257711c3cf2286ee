// StoreReader: reads a segment's document store. A lookup finds the block
// through the skip index, decompresses it (keeping the most recently used
// blocks) and returns the document's bytes as a slice of the block. Any
// number of threads may read at once. Corrupt data fails the lookup with an
// error; it never reads outside the file or sizes memory by a bad count.
//
// Format: docs/text_index_format.md
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/fastfield/alive_bitset.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/store/block_codec.h"
#include "scrivel/store/skip_index.h"

namespace scrivel::store {

// Decompressed blocks by their start in the block area, least recently used
// dropped first.
class BlockCache {
 public:
  explicit BlockCache(std::size_t capacity) : capacity_(capacity) {}
  std::optional<common::SharedBytes> get(std::uint64_t key);
  void put(std::uint64_t key, common::SharedBytes block);
  std::size_t hits() const { return hits_.load(); }
  std::size_t misses() const { return misses_.load(); }

 private:
  using Entry = std::pair<std::uint64_t, common::SharedBytes>;
  const std::size_t capacity_;  // 0: nothing is kept
  std::mutex mutex_;
  std::list<Entry> order_;  // guarded by mutex_; most recent first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> map_;  // guarded by mutex_
  std::atomic<std::size_t> hits_ = 0;
  std::atomic<std::size_t> misses_ = 0;
};

class StoreReader {
 public:
  // Over the store body (without the file footer); keeps up to
  // cache_num_blocks decompressed blocks. Throws common::IoError.
  static StoreReader open(const common::FileSlice& store_file, std::size_t cache_num_blocks);

  // The stored document. Throws as get_document_bytes, and ScrivelError
  // (DeserializeError) for bytes that do not decode.
  schema::document::CompactDoc get(DocId doc_id) const;
  // The raw bytes of a document. Throws ScrivelError: InvalidArgument
  // "Failed to lookup Doc #N." for an id no block holds, IoError for a
  // damaged block, InternalError for a block that does not hold it.
  common::SharedBytes get_document_bytes(DocId doc_id) const;
  // The block holding a document; throws InvalidArgument as above.
  Checkpoint block_checkpoint(DocId doc_id) const;
  // The decompressed block of a layer-0 checkpoint. Throws common::IoError.
  common::SharedBytes read_block(const Checkpoint& checkpoint) const;

  // Calls f(doc_id, bytes) for every document, in id order, that `alive`
  // (the segment's deletes) marks alive; all when null. A document past the
  // end of `alive` counts as deleted. Throws as get_document_bytes.
  void iter_raw(const fastfield::AliveBitSet* alive,
                const std::function<void(DocId, const common::SharedBytes&)>& f) const;

  Compressor decompressor() const { return decompressor_; }
  std::uint32_t doc_store_version() const { return doc_store_version_; }
  // The block area, and its layer-0 checkpoints, for appending this store
  // to another whole.
  const common::FileSlice& block_data() const { return data_; }
  std::vector<Checkpoint> checkpoints() const { return skip_index_->checkpoints(); }
  const BlockCache& cache() const { return *cache_; }

 private:
  StoreReader() = default;

  Compressor decompressor_ = Compressor::None;
  std::uint32_t doc_store_version_ = 2;
  common::FileSlice data_ = common::FileSlice::empty();  // the block area
  std::shared_ptr<const SkipIndex> skip_index_;
  std::shared_ptr<BlockCache> cache_;
};

// The byte range of document number doc_pos inside a decompressed block.
// Throws ScrivelError (InternalError) or common::IoError for a block whose
// table does not fit or whose ranges are reversed.
common::ByteRange block_read_index(const common::SharedBytes& block, std::uint32_t doc_pos);

}  // namespace scrivel::store
