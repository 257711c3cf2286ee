// How the document store keeps its blocks and its 28-byte footer.
//
// A stored block is the block itself (None) or its uncompressed length as a
// u32 LE followed by the LZ4 block encoding of it (Lz4). Footer: store
// version u32 (2) | skip index offset u64 | compressor id u8 | 15 zero bytes.
//
// Format: docs/text_index_format.md
#pragma once

#include <cstdint>
#include <vector>

#include "scrivel/common/io.h"
#include "scrivel/common/shared_bytes.h"

namespace scrivel::store {

enum class Compressor : std::uint8_t { None = 0, Lz4 = 1 };

// Replaces out with the stored form of block. Throws common::IoError.
void compress_block(Compressor compressor, common::Bytes block, std::vector<std::uint8_t>& out);

// The block of a stored form. Throws common::IoError (InvalidData) for a
// damaged form. An LZ4 length prefix above 255 times the compressed size
// cannot be genuine (LZ4 expands at most that much) and is refused before
// anything is allocated.
common::SharedBytes decompress_block(Compressor compressor, const common::SharedBytes& stored);

struct DocStoreFooter {
  static constexpr std::size_t SIZE_IN_BYTES = 28;
  static constexpr std::uint32_t CURRENT_VERSION = 2;

  std::uint32_t doc_store_version = CURRENT_VERSION;  // 1 or 2
  std::uint64_t offset = 0;                           // where the skip index starts
  Compressor decompressor = Compressor::None;

  void serialize_into(std::vector<std::uint8_t>& out) const;
  // Reads the last 28 bytes of a store body. Throws common::IoError:
  // "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES
  // (len=N).", "Invalid doc store version V", "unknown compressor id C".
  static DocStoreFooter extract(common::Bytes body);
};

}  // namespace scrivel::store
