/*
 * Computes ChaCha blocks by mixing a copy of the input and adding the input back, and stretches a
 * 64-bit seed into eight key words with PCG32. All arithmetic is on unsigned integers and relies
 * on wrapping.
 */
#include "src/vector/muvera/chacha.h"

#include <bit>

namespace ruvonex::vector::muvera {

void chacha_quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

ChaChaBlock chacha_block(const ChaChaBlock& input, int rounds) {
  ChaChaBlock s = input;
  // Each pass does two rounds, columns then diagonals, so 8 rounds take 4 passes; an odd count
  // such as 7 would also run 8.
  for (int r = 0; r < rounds; r += 2) {
    chacha_quarter_round(s[0], s[4], s[8], s[12]);
    chacha_quarter_round(s[1], s[5], s[9], s[13]);
    chacha_quarter_round(s[2], s[6], s[10], s[14]);
    chacha_quarter_round(s[3], s[7], s[11], s[15]);
    chacha_quarter_round(s[0], s[5], s[10], s[15]);
    chacha_quarter_round(s[1], s[6], s[11], s[12]);
    chacha_quarter_round(s[2], s[7], s[8], s[13]);
    chacha_quarter_round(s[3], s[4], s[9], s[14]);
  }
  // Without this addition the rounds could be run backwards to recover the input.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += input[i];
  return s;
}

std::uint32_t pcg32_xsh_rr(std::uint64_t state) {
  const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  // The top five bits choose the rotation, so it stays within 0 to 31.
  return std::rotr(xorshifted, static_cast<int>(state >> 59));
}

std::array<std::uint32_t, 8> pcg32_key(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * PCG32_MULTIPLIER + PCG32_INCREMENT;
    word = pcg32_xsh_rr(state);
  }
  return key;
}

}  // namespace ruvonex::vector::muvera
