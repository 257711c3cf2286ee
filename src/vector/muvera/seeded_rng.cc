/*
 * Turns a 64-bit seed into a stream of ChaCha words, computing a block of 16 only when the
 * previous one is used up.
 */
#include "src/vector/muvera/seeded_rng.h"

#include <algorithm>

namespace ruvonex::vector::muvera {

SeededRng::SeededRng(std::uint64_t seed) : input_{}, output_{}, next_word_(16) {
  std::copy(CHACHA_CONSTANTS.begin(), CHACHA_CONSTANTS.end(), input_.begin());
  const auto key = pcg32_key(seed);
  std::copy(key.begin(), key.end(), input_.begin() + 4);
}

std::uint32_t SeededRng::next_u32() {
  if (next_word_ == 16) {
    output_ = chacha_block(input_, ROUNDS);
    // 64-bit counter: word 12 low, word 13 high.
    if (++input_[12] == 0) ++input_[13];
    next_word_ = 0;
  }
  return output_[next_word_++];
}

std::uint64_t SeededRng::next_u64() {
  // Two statements, because one expression would leave the order of the draws open.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

}  // namespace ruvonex::vector::muvera
