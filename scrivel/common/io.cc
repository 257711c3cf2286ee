/*
 * Gives writers default bulk operations built on the write() that a concrete sink supplies.
 */
#include "scrivel/common/io.h"

namespace scrivel::common {

std::size_t Write::write_vectored(std::span<const Bytes> pieces) {
  for (const Bytes piece : pieces) {
    // Empty pieces are skipped, since returning their 0 would look like a full sink.
    if (!piece.empty()) return write(piece);
  }
  return 0;
}

void Write::write_all(Bytes bytes) {
  while (!bytes.empty()) {
    const std::size_t n = write(bytes);
    if (n == 0) throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(n);
  }
}

void Write::write_all_vectored(std::span<const Bytes> pieces) {
  for (const Bytes piece : pieces) write_all(piece);
}

}  // namespace scrivel::common
