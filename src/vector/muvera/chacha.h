// The ChaCha block function and the PCG32 step that expands a seed into a key.
//
// Pure functions of their arguments; exposed so that tests can check them
// against published vectors. The encoder's generator (seeded_rng.h) is built
// from them.
#pragma once

#include <array>
#include <cstdint>

namespace ruvonex::vector::muvera {

// Sixteen 32-bit state or output words of one ChaCha block.
using ChaChaBlock = std::array<std::uint32_t, 16>;

// The ChaCha permutation with `rounds` rounds (an even number: column and
// diagonal rounds alternate) applied to `input`, with `input` added back word
// by word. The caller lays out the state (constants, key, counter, nonce).
ChaChaBlock chacha_block(const ChaChaBlock& input, int rounds);

// The ChaCha quarter round on four words, in place.
void chacha_quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d);

// The "expand 32-byte k" constant words 0 to 3.
inline constexpr std::array<std::uint32_t, 4> CHACHA_CONSTANTS = {0x61707865u, 0x3320646Eu,
                                                                  0x79622D32u, 0x6B206574u};

// PCG32's XSH-RR output permutation of a 64-bit LCG state.
std::uint32_t pcg32_xsh_rr(std::uint64_t state);

// The LCG constants of the key expansion.
inline constexpr std::uint64_t PCG32_MULTIPLIER = 6364136223846793005ull;
inline constexpr std::uint64_t PCG32_INCREMENT = 11634580027462260723ull;

// The eight key words for `seed`: the state starts at the seed and is advanced
// by the LCG before each XSH-RR output.
std::array<std::uint32_t, 8> pcg32_key(std::uint64_t seed);

}  // namespace ruvonex::vector::muvera
