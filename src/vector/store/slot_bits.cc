#include "src/vector/store/slot_bits.h"

#include <bit>

namespace ruvonex::vector::store {

void SlotBits::list(const types::RoaringBitmap& slots) {
  scratch_.resize(slots.cardinality());
  if (!scratch_.empty()) slots.toUint32Array(scratch_.data());
}

void SlotBits::add(const types::RoaringBitmap& slots) {
  list(slots);
  if (scratch_.empty()) return;
  const std::size_t needed = (std::size_t{scratch_.back()} >> 6) + 1;
  if (words_.size() < needed) {
    words_.resize(needed, 0);
    touched_.resize((needed + 63) / 64, 0);
  }
  std::uint64_t* words = words_.data();
  std::uint64_t* touched = touched_.data();
  std::size_t added = 0;
  for (const std::uint32_t slot : scratch_) {
    const std::uint32_t w = slot >> 6;
    std::uint64_t& word = words[w];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    added += (word & bit) == 0;
    word |= bit;
    touched[w >> 6] |= std::uint64_t{1} << (w & 63);
  }
  count_ += added;
}

void SlotBits::remove(const types::RoaringBitmap& slots) {
  if (slots.isEmpty() || words_.empty()) return;
  list(slots);
  for (const std::uint32_t slot : scratch_) {
    const std::size_t word = slot >> 6;
    if (word >= words_.size()) break;  // ascending: the rest lie beyond too
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    count_ -= (words_[word] & bit) != 0;
    words_[word] &= ~bit;
  }
}

void SlotBits::to_slots(std::vector<std::uint32_t>& out) const {
  out.resize(count_);
  std::uint32_t* next = out.data();
  for (std::size_t t = 0; t < touched_.size(); ++t) {
    for (std::uint64_t group = touched_[t]; group != 0; group &= group - 1) {
      const std::size_t w = t * 64 + static_cast<std::size_t>(std::countr_zero(group));
      for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
        *next++ = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
      }
    }
  }
}

}  // namespace ruvonex::vector::store
