// SlotBits: a set of slots held as one bit per slot up to the largest slot
// added, for the candidates of one filtered search. Building it from the
// metadata index's bitmaps, testing a slot and listing the set in ascending
// order each cost one pass, without the container juggling of a compressed
// union. Not shared between threads while it is being changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/types/roaring.h"

namespace ruvonex::vector::store {

class SlotBits {
 public:
  // An empty set. Its buffers come from the ones that sets destroyed before
  // on this thread left behind, cleared where they held slots, so a search
  // neither allocates nor clears a word per slot of the table once the
  // thread has run a few; each live set owns its own.
  SlotBits();
  ~SlotBits();
  SlotBits(const SlotBits&) = delete;
  SlotBits& operator=(const SlotBits&) = delete;

  // Adds / takes out every slot of the bitmap.
  void add(const types::RoaringBitmap& slots);
  void remove(const types::RoaringBitmap& slots);

  bool contains(std::uint32_t slot) const noexcept {
    const std::size_t word = slot >> 6;
    return word < buffers_.words.size() && ((buffers_.words[word] >> (slot & 63)) & 1u) != 0;
  }

  std::size_t count() const noexcept { return count_; }

  // The slots in ascending order, replacing what `out` held.
  void to_slots(std::vector<std::uint32_t>& out) const;

 private:
  // The bitmap's slots in the scratch buffer, ascending.
  void list(const types::RoaringBitmap& slots);

  struct Buffers {
    std::vector<std::uint64_t> words;
    // Byte w is set once word w has had a bit set, so that listing a sparse
    // set visits its words and not every word up to the largest slot. A
    // byte, not a bit: adding a slot stores it without reading it first, so
    // the slots of one bitmap, which mostly share a few of these, do not
    // wait on one another. Its length is a multiple of 64.
    std::vector<std::uint8_t> touched;
    std::vector<std::uint32_t> scratch;
  };

  // The kept buffers of the calling thread, emptied but with their capacity.
  static std::vector<Buffers>& spares();

  Buffers buffers_;
  std::size_t count_ = 0;  // kept as bits change: counting the words costs a pass
};

}  // namespace ruvonex::vector::store
