/*
 * Overwrites an array of values with the ids of those from lo to hi, both included, eight at a
 * time; an id is id_offset plus the value's position. Each group yields an 8-bit match mask, which
 * picks the table row that moves matching ids to the front.
 */
#include "scrivel/bitpacker/filter_avx2.h"

#include <immintrin.h>

#include <array>

namespace scrivel::bitpacker {
namespace {

// For each 8-bit mask, the lane numbers of its set bits packed to the front.
constexpr std::array<std::array<std::uint32_t, 8>, 256> make_compaction_table() {
  std::array<std::array<std::uint32_t, 8>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned out = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      // Mask 0b00100110 gives lanes 1, 2, 5 and then zeros, which the output count leaves out.
      if (mask & (1u << lane)) table[mask][out++] = lane;
    }
  }
  return table;
}
alignas(32) constexpr auto COMPACTION = make_compaction_table();

}  // namespace

__attribute__((target("avx2"))) std::size_t filter_vec_avx2(std::uint32_t lo, std::uint32_t hi,
                                                             std::uint32_t id_offset,
                                                             std::span<std::uint32_t> values) {
  // Signed comparisons after flipping the top bit keep the unsigned order.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo_s = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(lo)), flip);
  const __m256i hi_s = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(hi)), flip);
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(id_offset)),
                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i step = _mm256_set1_epi32(8);
  std::uint32_t* data = values.data();
  const std::size_t whole = values.size() / 8 * 8;
  std::size_t out = 0;
  for (std::size_t i = 0; i < whole; i += 8) {
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)), flip);
    // Testing for values outside and inverting the mask keeps both bounds inclusive with only a
    // greater-than comparison.
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(lo_s, v), _mm256_cmpgt_epi32(v, hi_s));
    const unsigned mask = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
    const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(COMPACTION[mask].data()));
    // out <= i: the store only overwrites values already loaded.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + out), _mm256_permutevar8x32_epi32(ids, lanes));
    // All eight lanes were stored, but out advances by the matches alone, so the next store covers
    // the surplus. After the last group, entries from out on are not results.
    out += static_cast<std::size_t>(__builtin_popcount(mask));
    ids = _mm256_add_epi32(ids, step);
  }
  return out;
}

}  // namespace scrivel::bitpacker
