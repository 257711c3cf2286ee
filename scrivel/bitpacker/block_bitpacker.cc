/*
 * Packs and unpacks blocks of 128 integers, with a portable loop and, on x86-64, an SSE2 loop over
 * the same layout. The public methods check the width, handle width 0 themselves and then branch
 * on impl_, so the helpers only see widths 1 to 32. The sorted variants are layers on top: they
 * turn values into gaps before compress, or sum the gaps in place after decompress. The width is
 * not stored in the bytes, so the caller must keep it for decoding.
 */
#include "scrivel/bitpacker/block_bitpacker.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "scrivel/common/panic.h"
#include "src/base/endian.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace scrivel::bitpacker {
namespace {

using ruvonex::base::load_le;
using ruvonex::base::store_le;

constexpr std::size_t LANES = 4;
constexpr std::size_t PER_LANE = BLOCK_LEN / LANES;

// The accumulators and shift counts of the helpers hold for widths up to 32 only, so compress and
// decompress call this first.
void check_width(std::uint8_t num_bits) {
  if (num_bits > 32) common::panic("block bit width above 32");
}

// Low `num_bits` bits set (all 32 for 32).
std::uint32_t width_mask(std::uint8_t num_bits) {
  // 32 is a separate case because shifting a 32-bit 1 by 32 is undefined in C++.
  return num_bits == 32 ? 0xFFFFFFFFu : (1u << num_bits) - 1u;
}

void pack_scalar(const std::uint32_t* values, std::uint8_t* out, std::uint8_t num_bits) {
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    std::uint64_t acc = 0;  // bits not yet stored, least significant first
    unsigned held = 0;
    std::size_t word = 0;
    for (std::size_t j = 0; j < PER_LANE; ++j) {
      // held is at most 31 here, so the shifted value fits in 64 bits. It is not masked: bits
      // above num_bits would mix into the lane's next value.
      acc |= static_cast<std::uint64_t>(values[LANES * j + lane]) << held;
      held += num_bits;
      // At width 5, held reaches 35 on the seventh value: one word goes out and 3 bits stay. No
      // flush follows the loop, since 32 values of num_bits bits fill whole words and held ends at
      // 0.
      if (held >= 32) {
        store_le(out + 4 * (LANES * word + lane), static_cast<std::uint32_t>(acc));
        ++word;
        acc >>= 32;
        held -= 32;
      }
    }
  }
}

void unpack_scalar(const std::uint8_t* in, std::uint32_t* out, std::uint8_t num_bits) {
  const std::uint32_t mask = width_mask(num_bits);
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    std::uint64_t acc = 0;
    unsigned held = 0;
    std::size_t word = 0;
    for (std::size_t j = 0; j < PER_LANE; ++j) {
      // Loading only when bits run short makes each lane read exactly num_bits words, so the loop
      // stays within the block.
      if (held < num_bits) {
        acc |= static_cast<std::uint64_t>(load_le<std::uint32_t>(in + 4 * (LANES * word + lane))) << held;
        ++word;
        held += 32;
      }
      out[LANES * j + lane] = static_cast<std::uint32_t>(acc) & mask;
      acc >>= num_bits;
      held -= num_bits;
    }
  }
}

#if defined(__x86_64__)
// One 128-bit register holds the same word of all four lanes, so the whole
// block packs with four-wide shifts; shifts by 32 give 0, as the layout needs.
void pack_sse2(const std::uint32_t* values, std::uint8_t* out, std::uint8_t num_bits) {
  __m128i acc = _mm_setzero_si128();
  unsigned held = 0;
  auto* dst = reinterpret_cast<__m128i*>(out);
  for (std::size_t j = 0; j < PER_LANE; ++j) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + LANES * j));
    acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(held))));
    held += num_bits;
    if (held >= 32) {
      _mm_storeu_si128(dst++, acc);
      held -= 32;
      // Restarts from v because 32-bit lanes cannot keep overflow as the scalar accumulator does.
      // At width 5 the seventh value starts at bit 30: 2 bits went out, held is 3, and the shift
      // is 5 - 3 = 2.
      acc = _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(num_bits - held)));
    }
  }
}

void unpack_sse2(const std::uint8_t* in, std::uint32_t* out, std::uint8_t num_bits) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(width_mask(num_bits)));
  const auto* src = reinterpret_cast<const __m128i*>(in);
  __m128i cur = _mm_setzero_si128();
  // Starting at 32 forces a load on the first pass.
  unsigned used = 32;  // bits of `cur` already consumed
  for (std::size_t j = 0; j < PER_LANE; ++j) {
    __m128i v;
    if (used + num_bits <= 32) {
      v = _mm_srl_epi32(cur, _mm_cvtsi32_si128(static_cast<int>(used)));
      used += num_bits;
    } else {
      // The value starts in `cur` (possibly with no bit there) and ends in the next word.
      const __m128i next = _mm_loadu_si128(src++);
      const unsigned low_bits = 32 - used;
      v = _mm_or_si128(_mm_srl_epi32(cur, _mm_cvtsi32_si128(static_cast<int>(used))),
                       _mm_sll_epi32(next, _mm_cvtsi32_si128(static_cast<int>(low_bits))));
      cur = next;
      // At width 5 with used at 30, low_bits is 2, so 3 bits come from the next word. Higher bits
      // of that word also land in v, and the mask below removes them.
      used = num_bits - low_bits;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + LANES * j), _mm_and_si128(v, mask));
  }
}
#endif

// Threads racing on the first call compute the same value, so relaxed order is enough.
std::atomic<std::uint8_t> chosen_impl{0};  // 0: not chosen yet, else 1 + BlockPackerImpl

}  // namespace

BlockPackerImpl best_block_packer_impl() {
  std::uint8_t chosen = chosen_impl.load(std::memory_order_relaxed);
  if (chosen == 0) {
#if defined(__x86_64__)
    const auto impl = __builtin_cpu_supports("sse2") ? BlockPackerImpl::Sse2 : BlockPackerImpl::Scalar;
#else
    const auto impl = BlockPackerImpl::Scalar;
#endif
    chosen = static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(impl));
    chosen_impl.store(chosen, std::memory_order_relaxed);
  }
  return static_cast<BlockPackerImpl>(chosen - 1);
}

std::uint8_t BlockBitPacker::num_bits(const std::uint32_t* values) {
  std::uint32_t all = 0;
  // OR keeps the highest set bit, which alone decides the width: 3 and 8 give 11, 4 bits wide like
  // 8.
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) all |= values[i];
  return static_cast<std::uint8_t>(std::bit_width(all));
}

std::uint8_t BlockBitPacker::num_bits_strictly_sorted(std::uint32_t offset, const std::uint32_t* values) {
  // Offset 10 and first value 14 give gap 3. With offset 0 a first id of 0 would wrap to
  // 0xFFFFFFFF, hence the exception.
  std::uint32_t all = offset == 0 ? values[0] : values[0] - offset - 1;
  for (std::size_t i = 1; i < BLOCK_LEN; ++i) all |= values[i] - values[i - 1] - 1;
  return static_cast<std::uint8_t>(std::bit_width(all));
}

std::size_t BlockBitPacker::compress(const std::uint32_t* values, std::uint8_t* out, std::uint8_t num_bits) const {
  check_width(num_bits);
  if (num_bits == 0) return 0;
#if defined(__x86_64__)
  if (impl_ == BlockPackerImpl::Sse2) {
    pack_sse2(values, out, num_bits);
    return block_bytes(num_bits);
  }
#endif
  pack_scalar(values, out, num_bits);
  return block_bytes(num_bits);
}

// Uses the same gap formula as num_bits_strictly_sorted, so a width computed there with the same
// offset fits.
std::size_t BlockBitPacker::compress_strictly_sorted(std::uint32_t offset, const std::uint32_t* values,
                                                     std::uint8_t* out, std::uint8_t num_bits) const {
  std::uint32_t deltas[BLOCK_LEN];
  deltas[0] = offset == 0 ? values[0] : values[0] - offset - 1;
  for (std::size_t i = 1; i < BLOCK_LEN; ++i) deltas[i] = values[i] - values[i - 1] - 1;
  return compress(deltas, out, num_bits);
}

std::size_t BlockBitPacker::decompress(const std::uint8_t* in, std::uint32_t* out, std::uint8_t num_bits) const {
  check_width(num_bits);
  if (num_bits == 0) {
    // Width 0 reads nothing from in, but the sorted variants still sum over out, so it must be
    // filled.
    std::memset(out, 0, BLOCK_LEN * sizeof(std::uint32_t));
    return 0;
  }
#if defined(__x86_64__)
  if (impl_ == BlockPackerImpl::Sse2) {
    unpack_sse2(in, out, num_bits);
    return block_bytes(num_bits);
  }
#endif
  unpack_scalar(in, out, num_bits);
  return block_bytes(num_bits);
}

std::size_t BlockBitPacker::decompress_strictly_sorted(std::uint32_t offset, const std::uint8_t* in,
                                                       std::uint32_t* out, std::uint8_t num_bits) const {
  const std::size_t read = decompress(in, out, num_bits);
  std::uint32_t prev = offset == 0 ? out[0] : offset + out[0] + 1;
  out[0] = prev;
  for (std::size_t i = 1; i < BLOCK_LEN; ++i) {
    prev += out[i] + 1;
    out[i] = prev;
  }
  return read;
}

std::size_t BlockBitPacker::decompress_sorted(std::uint32_t offset, const std::uint8_t* in, std::uint32_t* out,
                                              std::uint8_t num_bits) const {
  const std::size_t read = decompress(in, out, num_bits);
  // Offset 0 needs no special case here, as no 1 is added; a stored 0 repeats the previous value.
  std::uint32_t prev = offset;
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
    prev += out[i];
    out[i] = prev;
  }
  return read;
}

}  // namespace scrivel::bitpacker
