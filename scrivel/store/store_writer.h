// StoreWriter: writes a segment's document store. Documents collect in an
// open block; a full block is compressed and written, on the calling thread
// or on a dedicated compressor thread fed through a queue of at most 3
// blocks (the caller waits when compression falls behind). Layout: stored
// blocks | skip index | 28-byte footer (block_codec.h, skip_index.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scrivel/common/writer.h"
#include "scrivel/directory/directory.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/schema.h"
#include "scrivel/store/block_codec.h"
#include "scrivel/store/skip_index.h"
#include "scrivel/store/store_reader.h"

namespace scrivel::store {

inline constexpr std::size_t DEFAULT_BLOCK_SIZE = 16'384;

class BlockCompressor;

class StoreWriter {
 public:
  // Throws common::IoError when the compressor thread cannot start.
  StoreWriter(directory::WritePtr sink, Compressor compressor, std::size_t block_size,
              bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept;
  // Without close(): the open block is lost; a compressor thread finishes
  // the queued blocks (at most 3), closes the file and is joined.
  ~StoreWriter();

  // Appends the stored values of a document (whose fields all belong to
  // schema). Throws common::IoError.
  void store(const schema::document::CompactDoc& document, const schema::Schema& schema);
  // Appends one serialized document; its id is the number stored before it.
  // Errors of the compressor thread surface here or at close (IoError).
  void store_bytes(common::Bytes document);
  // Appends every block of another store as it is (same compressor), its
  // documents numbered after the ones stored so far.
  void stack(const StoreReader& reader);
  // The open block's capacity plus 4 bytes per reserved document offset:
  // what the writer holds between blocks.
  std::size_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }
  // Writes the open block, the skip index and the footer, and terminates the
  // file. Throws common::IoError (the first error met).
  void close();

 private:
  void check_flush_block();
  void send_current_block_to_compressor();

  const std::size_t block_size_;
  std::uint32_t num_docs_in_current_block_ = 0;
  std::vector<std::uint8_t> current_block_;  // serialized documents of the open block
  std::vector<std::uint32_t> doc_pos_;       // start of each of them in the block
  std::unique_ptr<BlockCompressor> block_compressor_;
};

}  // namespace scrivel::store
