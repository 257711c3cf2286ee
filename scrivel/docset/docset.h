// The forward-only cursor over the document ids of one segment that every
// scorer and every combinator is built on.
#pragma once

#include <cstdint>
#include <span>

#include "scrivel/common/bitset.h"
#include "scrivel/common/doc_id.h"

namespace scrivel::docset {

using common::DocId;
// The id an exhausted doc set reports; no real document carries it.
using common::END_OF_DOCS;
// Ids handed out per fill_buffer call.
inline constexpr std::size_t DOC_BUFFER_LEN = 64;

// The deleted-documents view of a segment: bit d set means document d is alive.
using AliveBitSet = common::ReadOnlyBitSet;

// The answer of seek_danger: either the set stands on the target, or the
// target is absent and no document of the set lies in [target, bound).
struct SeekDangerResult {
  enum class Kind : std::uint8_t { Found = 0, SeekLowerBound = 1 };
  Kind kind = Kind::Found;
  DocId bound = 0;  // meaningful for SeekLowerBound only

  static constexpr SeekDangerResult found() { return {Kind::Found, 0}; }
  static constexpr SeekDangerResult lower_bound(DocId bound) { return {Kind::SeekLowerBound, bound}; }
  constexpr bool is_found() const { return kind == Kind::Found; }
  bool operator==(const SeekDangerResult&) const = default;
};

// seek_danger through a concrete cursor's own seek (one that leaves a
// target at or below its document where it is): what a doc set wrapping
// postings answers with, sparing the default's virtual calls.
template <typename Cursor>
SeekDangerResult seek_danger_by_seek(Cursor& cursor, DocId target) {
  if (target >= END_OF_DOCS) return SeekDangerResult::lower_bound(target);
  const DocId d = cursor.seek(target);
  return d == target ? SeekDangerResult::found() : SeekDangerResult::lower_bound(d);
}

// A freshly built doc set stands on its first document (or END_OF_DOCS) and
// only moves forward. Iteration never fails.
class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it, END_OF_DOCS when none is left.
  virtual DocId advance() = 0;
  // Moves to the first document at or after target (at most END_OF_DOCS); a
  // target at or below doc() moves nothing.
  virtual DocId seek(DocId target);
  // Membership probe with non-decreasing targets. After a lower-bound answer
  // the set stands no further than the bound and its next call must be
  // seek_danger, or seek with a target no smaller than the last one.
  virtual SeekDangerResult seek_danger(DocId target);
  // Copies up to DOC_BUFFER_LEN documents from the current one and moves past
  // them; returns how many were written.
  virtual std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer);
  virtual DocId doc() const = 0;
  virtual std::uint32_t size_hint() const = 0;
  virtual std::uint64_t cost() const { return size_hint(); }
  // Alive documents from the current one to the end; consumes the set.
  virtual std::uint32_t count(const AliveBitSet& alive);
  // Documents from the current one to the end; consumes the set.
  virtual std::uint32_t count_including_deleted();
};

}  // namespace scrivel::docset
