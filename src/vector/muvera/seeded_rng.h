// The encoder's random generator: ChaCha with 12 rounds, keyed by the PCG32
// expansion of a 64-bit seed, 64-bit block counter from 0, nonce 0.
//
// Its output is part of the database format: the encoder's matrices are
// regenerated from the stored seed at every open and must equal those that
// encoded the stored documents. Not thread-safe; one generator per matrix.
#pragma once

#include <cstdint>

#include "src/vector/muvera/chacha.h"

namespace ruvonex::vector::muvera {

class SeededRng {
 public:
  explicit SeededRng(std::uint64_t seed);

  // The next keystream word: block 0 words 0 to 15, then block 1, and so on.
  std::uint32_t next_u32();
  // Two words, the first as the low half.
  std::uint64_t next_u64();

 private:
  static constexpr int ROUNDS = 12;

  ChaChaBlock input_;   // constants, key, counter (words 12, 13), zero nonce
  ChaChaBlock output_;  // the current block's keystream
  unsigned next_word_;  // index into output_; 16 when it is used up
};

}  // namespace ruvonex::vector::muvera
