/*
 * Supplies default operations for a forward-only cursor, all built on doc() and the virtual
 * advance() and seek(). Filling and counting start at the current document and use it up.
 */
#include "scrivel/docset/docset.h"

namespace scrivel::docset {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

SeekDangerResult DocSet::seek_danger(DocId target) {
  // Answered before any seek, so this probe leaves the set where it stands.
  if (target >= END_OF_DOCS) return SeekDangerResult::lower_bound(target);
  DocId d = doc();
  if (d < target) d = seek(target);
  return d == target ? SeekDangerResult::found() : SeekDangerResult::lower_bound(d);
}

std::size_t DocSet::fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) {
  if (doc() == END_OF_DOCS) return 0;
  for (std::size_t i = 0; i < DOC_BUFFER_LEN; ++i) {
    buffer[i] = doc();
    // Slot i is already written when the set ends, hence i + 1.
    if (advance() == END_OF_DOCS) return i + 1;
  }
  return DOC_BUFFER_LEN;
}

std::uint32_t DocSet::count(const AliveBitSet& alive) {
  std::uint32_t n = 0;
  for (DocId d = doc(); d != END_OF_DOCS; d = advance()) {
    if (alive.contains(d)) ++n;
  }
  return n;
}

std::uint32_t DocSet::count_including_deleted() {
  if (doc() == END_OF_DOCS) return 0;
  std::uint32_t n = 0;
  do {
    ++n;
  } while (advance() != END_OF_DOCS);
  return n;
}

}  // namespace scrivel::docset
