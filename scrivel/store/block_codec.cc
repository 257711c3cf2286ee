/*
 * Turns a block into its stored form and back, and writes and reads the footer that names the
 * compressor. Numbers taken from stored data are checked before they size an allocation or become
 * an enum value, and a failed check throws IoError. Without compression, reading hands back the
 * stored bytes themselves, with no length prefix to check.
 */
#include "scrivel/store/block_codec.h"

#include <lz4.h>

#include <limits>
#include <memory>

#include "src/base/endian.h"

namespace scrivel::store {
namespace {

using common::IoError;
using common::IoErrorKind;

// LZ4 never expands a block more than this many times.
constexpr std::uint64_t LZ4_MAX_RATIO = 255;

}  // namespace

void compress_block(Compressor compressor, common::Bytes block, std::vector<std::uint8_t>& out) {
  out.clear();
  if (compressor == Compressor::None) {
    out.assign(block.begin(), block.end());
    return;
  }
  // Must come before the casts below, since LZ4 takes its sizes as int.
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    throw IoError(IoErrorKind::InvalidData, "block too large for LZ4");
  }
  const int bound = LZ4_compressBound(static_cast<int>(block.size()));
  // Room for LZ4's worst case, so incompressible data still fits. The four bytes in front receive
  // the uncompressed length, and the last resize trims the unused tail.
  out.resize(4 + static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                     reinterpret_cast<char*>(out.data() + 4),
                                     static_cast<int>(block.size()), bound);
  if (n <= 0) throw IoError(IoErrorKind::InvalidData, "LZ4 compression failed");
  ruvonex::base::store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(block.size()));
  out.resize(4 + static_cast<std::size_t>(n));
}

common::SharedBytes decompress_block(Compressor compressor, const common::SharedBytes& stored) {
  if (compressor == Compressor::None) return stored;
  if (stored.len() < 4)
    throw IoError(IoErrorKind::InvalidData, "compressed doc store block shorter than 4 bytes");
  const std::uint64_t expected = ruvonex::base::load_le<std::uint32_t>(stored.data());
  const std::uint64_t compressed = stored.len() - 4;
  // Ten compressed bytes may claim at most 2,550; a claim of 2,551 is refused here. The other two
  // limits keep both sizes within int for the casts in the LZ4 call.
  if (expected > compressed * LZ4_MAX_RATIO ||
      expected > static_cast<std::uint64_t>(LZ4_MAX_INPUT_SIZE) ||
      compressed > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    throw IoError(IoErrorKind::InvalidData,
                  "doc store block claims " + std::to_string(expected) + " bytes, more than its " +
                      std::to_string(compressed) + " compressed bytes can hold, data corruption");
  }
  // Left uninitialised: LZ4 writes every byte it reports, and a shorter
  // result is refused below, so no unwritten byte is ever handed out.
  std::shared_ptr<std::uint8_t[]> block =
      std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(expected));
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4),
                                    reinterpret_cast<char*>(block.get()),
                                    static_cast<int>(compressed), static_cast<int>(expected));
  if (n < 0) throw IoError(IoErrorKind::InvalidData, "LZ4 decompression failed: malformed block");
  // LZ4 accepts a block that ends early and reports the smaller size, so success alone does not
  // prove that the buffer is full.
  if (static_cast<std::uint64_t>(n) != expected) {
    throw IoError(IoErrorKind::InvalidData,
                  "doc store block not completely decompressed, data corruption");
  }
  // The view has to be taken before block is moved from, as block.get() would be null afterwards.
  const common::Bytes bytes(block.get(), static_cast<std::size_t>(expected));
  return common::SharedBytes::from_owner(std::move(block), bytes);
}

void DocStoreFooter::serialize_into(std::vector<std::uint8_t>& out) const {
  ruvonex::base::append_le<std::uint32_t>(&out, doc_store_version);
  ruvonex::base::append_le<std::uint64_t>(&out, offset);
  out.push_back(static_cast<std::uint8_t>(decompressor));
  // Pads the 4 + 8 + 1 bytes written so far to SIZE_IN_BYTES, 28; extract finds the footer by
  // counting that many back from the end.
  out.insert(out.end(), 15, 0);
}

DocStoreFooter DocStoreFooter::extract(common::Bytes body) {
  if (body.size() < SIZE_IN_BYTES) {
    throw IoError(IoErrorKind::UnexpectedEof,
                  "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                      std::to_string(body.size()) + ").");
  }
  const std::uint8_t* f = body.data() + body.size() - SIZE_IN_BYTES;
  DocStoreFooter footer;
  footer.doc_store_version = ruvonex::base::load_le<std::uint32_t>(f);
  if (footer.doc_store_version != 1 && footer.doc_store_version != 2) {
    throw IoError(IoErrorKind::InvalidData,
                  "Invalid doc store version " + std::to_string(footer.doc_store_version));
  }
  footer.offset = ruvonex::base::load_le<std::uint64_t>(f + 4);
  // The id follows the u32 version and the u64 offset, hence 4 + 8 = 12. It is checked before the
  // cast so that decompressor holds only a named Compressor value.
  const std::uint8_t id = f[12];
  if (id > 1)
    throw IoError(IoErrorKind::InvalidData, "unknown compressor id " + std::to_string(id));
  footer.decompressor = static_cast<Compressor>(id);
  return footer;
}

}  // namespace scrivel::store
