// Standard-normal samples for the encoder's matrices: the 256-layer ziggurat
// of Marsaglia and Tsang in double precision, drawing 64 bits at a time.
//
// Bit-exact by contract (see seeded_rng.h): every acceptance test calls the C
// library's exp and log, and this file is built without floating-point
// contraction, so a given generator state always yields the same samples.
#pragma once

#include <array>

#include "src/vector/muvera/seeded_rng.h"

namespace ruvonex::vector::muvera {

// Layer edges X[0..256] and the density at each edge F[0..256].
const std::array<double, 257>& ziggurat_x();
const std::array<double, 257>& ziggurat_f();

// One sample in double precision.
double standard_normal(SeededRng& rng);

// The sample rounded to the nearest 32-bit float, as the matrices use it.
float standard_normal_f32(SeededRng& rng);

}  // namespace ruvonex::vector::muvera
