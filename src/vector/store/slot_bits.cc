#include "src/vector/store/slot_bits.h"

#include <bit>

namespace ruvonex::vector::store {
namespace {

// Enough for the sets alive at once on one thread: a search's own and the
// one of a search that work stealing starts while it waits.
constexpr std::size_t KEPT_BUFFERS = 4;
// Bit words of a kept buffer at most: 2^24 slots, 2 MiB.
constexpr std::size_t KEPT_WORDS = std::size_t{1} << 18;

}  // namespace

std::vector<SlotBits::Buffers>& SlotBits::spares() {
  thread_local std::vector<Buffers> kept;
  return kept;
}

SlotBits::SlotBits() {
  std::vector<Buffers>& kept = spares();
  if (!kept.empty()) {
    buffers_ = std::move(kept.back());
    kept.pop_back();
  }
}

SlotBits::~SlotBits() {
  std::vector<Buffers>& kept = spares();
  if (kept.size() >= KEPT_BUFFERS || buffers_.words.size() > KEPT_WORDS) return;
  // A kept buffer stays all zero at its size: only the words that held a
  // slot are cleared, so a small set costs nothing for the slots it lacks.
  for (std::size_t t = 0; t < buffers_.touched.size(); ++t) {
    for (std::uint64_t group = buffers_.touched[t]; group != 0; group &= group - 1) {
      buffers_.words[t * 64 + static_cast<std::size_t>(std::countr_zero(group))] = 0;
    }
    buffers_.touched[t] = 0;
  }
  buffers_.scratch.clear();
  try {
    kept.push_back(std::move(buffers_));
  } catch (...) {
    // Out of memory for the list: the buffers are freed instead.
  }
}

void SlotBits::list(const types::RoaringBitmap& slots) {
  buffers_.scratch.resize(slots.cardinality());
  if (!buffers_.scratch.empty()) slots.toUint32Array(buffers_.scratch.data());
}

void SlotBits::add(const types::RoaringBitmap& slots) {
  list(slots);
  if (buffers_.scratch.empty()) return;
  const std::size_t needed = (std::size_t{buffers_.scratch.back()} >> 6) + 1;
  if (buffers_.words.size() < needed) {
    buffers_.words.resize(needed, 0);
    buffers_.touched.resize((needed + 63) / 64, 0);
  }
  std::uint64_t* words = buffers_.words.data();
  std::uint64_t* touched = buffers_.touched.data();
  std::size_t added = 0;
  for (const std::uint32_t slot : buffers_.scratch) {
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
  if (slots.isEmpty() || buffers_.words.empty()) return;
  list(slots);
  for (const std::uint32_t slot : buffers_.scratch) {
    const std::size_t word = slot >> 6;
    if (word >= buffers_.words.size()) break;  // ascending: the rest lie beyond too
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    count_ -= (buffers_.words[word] & bit) != 0;
    buffers_.words[word] &= ~bit;
  }
}

void SlotBits::to_slots(std::vector<std::uint32_t>& out) const {
  out.resize(count_);
  std::uint32_t* next = out.data();
  for (std::size_t t = 0; t < buffers_.touched.size(); ++t) {
    for (std::uint64_t group = buffers_.touched[t]; group != 0; group &= group - 1) {
      const std::size_t w = t * 64 + static_cast<std::size_t>(std::countr_zero(group));
      for (std::uint64_t word = buffers_.words[w]; word != 0; word &= word - 1) {
        *next++ = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
      }
    }
  }
}

}  // namespace ruvonex::vector::store
