/*
 * Walks a bit set in increasing order, one 64-bit word at a time. The cursor works on a copy of
 * the current word and pops members from it, so the owned set stays whole. advance drains that
 * copy before looking for another non-empty word, and seek swaps in a masked word and lets advance
 * finish.
 */
#include "scrivel/docset/bitset_docset.h"

#include <optional>
#include <utility>

namespace scrivel::docset {

BitSetDocSet::BitSetDocSet(common::BitSet docs) : docs_(std::move(docs)) {
  if (docs_.num_tinysets() > 0) cursor_tinybitset_ = docs_.tinyset(0);
  advance();
}

DocId BitSetDocSet::advance() {
  if (const std::optional<std::uint32_t> lowest = cursor_tinybitset_.pop_lowest()) {
    // Word 2 with lowest bit 5 gives 2 * 64 + 5 = 133.
    doc_ = cursor_bucket_ * 64 + *lowest;
    return doc_;
  }
  const std::optional<std::size_t> next = docs_.first_non_empty_bucket(static_cast<std::size_t>(cursor_bucket_) + 1);
  if (!next) {
    doc_ = END_OF_DOCS;
    return doc_;
  }
  cursor_bucket_ = static_cast<std::uint32_t>(*next);
  cursor_tinybitset_ = docs_.tinyset(*next);
  doc_ = cursor_bucket_ * 64 + *cursor_tinybitset_.pop_lowest();
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= docs_.max_value()) {
    // Nothing may come back after the end: drop what the cursor still holds.
    cursor_bucket_ = static_cast<std::uint32_t>(docs_.num_tinysets());
    cursor_tinybitset_.clear();
    doc_ = END_OF_DOCS;
    return doc_;
  }
  const std::uint32_t bucket = target / 64;
  if (bucket > cursor_bucket_) {
    // Jump straight to the target's word, dropping its members below it.
    cursor_bucket_ = bucket;
    // For target 70 this is word 1 with bits 0 to 5 cleared; if nothing remains, advance moves on
    // to a later word.
    cursor_tinybitset_ = common::TinySet{docs_.tinyset(bucket).bits & ~common::TinySet::range_lower(target % 64).bits};
    return advance();
  }
  while (doc_ < target) advance();
  return doc_;
}

}  // namespace scrivel::docset
