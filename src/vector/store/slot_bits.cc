#include "src/vector/store/slot_bits.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ruvonex::vector::store {
namespace {

// Enough for the sets alive at once on one thread: a search's own and the
// one of a search that work stealing starts while it waits.
constexpr std::size_t KEPT_BUFFERS = 4;
// Bit words of a kept buffer at most: 2^24 slots, 2 MiB.
constexpr std::size_t KEPT_WORDS = std::size_t{1} << 18;

// Bit i set when byte i of the 64 is not zero.
std::uint64_t nonzero_bytes(const std::uint8_t* bytes) noexcept {
#if defined(__SSE2__)
  std::uint64_t mask = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    const auto zero = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_setzero_si128())));
    mask |= std::uint64_t{~zero & 0xFFFFu} << (16 * part);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= std::uint64_t{bytes[i] != 0} << i;
  return mask;
#endif
}

// Calls visit(slot) for every slot of the bitmap, ascending, read straight
// from its containers when they all hold short sorted lists of values (the
// kind a value's bitmap in the metadata index mostly is): no copy of the
// values into a list first. False, visiting nothing, for a bitmap with
// containers of other kinds or a library that keeps them out of sight.
template <typename Visit>
bool visit_array_containers(const types::RoaringBitmap& bitmap, Visit visit) {
#ifdef ARRAY_CONTAINER_TYPE_CODE
  const roaring_array_t& containers = bitmap.roaring.high_low_container;
  for (std::int32_t i = 0; i < containers.size; ++i) {
    if (containers.typecodes[i] != ARRAY_CONTAINER_TYPE_CODE) return false;
  }
  for (std::int32_t i = 0; i < containers.size; ++i) {
    const auto* values = static_cast<const array_container_t*>(containers.containers[i]);
    const std::uint32_t high = std::uint32_t{containers.keys[i]} << 16;
    const std::uint16_t* low = values->array;
    for (std::int32_t j = 0, n = values->cardinality; j < n; ++j) visit(high | low[j]);
  }
  return true;
#else
  (void)bitmap;
  (void)visit;
  return false;
#endif
}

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
  for (std::size_t t = 0; t < buffers_.touched.size(); t += 64) {
    std::uint8_t* group_bytes = buffers_.touched.data() + t;
    const std::uint64_t group = nonzero_bytes(group_bytes);
    if (group == 0) continue;
    for (std::uint64_t rest = group; rest != 0; rest &= rest - 1) {
      buffers_.words[t + static_cast<std::size_t>(std::countr_zero(rest))] = 0;
    }
    std::memset(group_bytes, 0, 64);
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
  if (slots.isEmpty()) return;
  const std::size_t needed = (std::size_t{slots.maximum()} >> 6) + 1;
  if (buffers_.words.size() < needed) {
    buffers_.words.resize(needed, 0);
    buffers_.touched.resize((needed + 63) / 64 * 64, 0);
  }
  std::uint64_t* words = buffers_.words.data();
  std::uint8_t* touched = buffers_.touched.data();
  std::size_t added = 0;
  const auto set = [&](std::uint32_t slot) {
    const std::uint32_t w = slot >> 6;
    std::uint64_t& word = words[w];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    added += (word & bit) == 0;
    word |= bit;
    touched[w] = 1;
  };
  if (!visit_array_containers(slots, set)) {
    list(slots);
    for (const std::uint32_t slot : buffers_.scratch) set(slot);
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
  for (std::size_t t = 0; t < buffers_.touched.size(); t += 64) {
    for (std::uint64_t group = nonzero_bytes(buffers_.touched.data() + t); group != 0; group &= group - 1) {
      const std::size_t w = t + static_cast<std::size_t>(std::countr_zero(group));
      for (std::uint64_t word = buffers_.words[w]; word != 0; word &= word - 1) {
        *next++ = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
      }
    }
  }
}

}  // namespace ruvonex::vector::store
