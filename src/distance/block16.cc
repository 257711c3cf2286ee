/*
 * Routes sixteen-pair calls to one AVX-512 pass or to two eight-pair calls. Each entry point fixes
 * its choice in a function-local static at its first call, and they share one test, so what
 * sixteen_pairs_native reports agrees with the kernels that run.
 */
#include "src/distance/block16.h"

#include "src/distance/distance.h"

namespace ruvonex::distance {
namespace {

void dot_x16_by_eights(const float* q, const float* const* v, std::size_t n, float* out) {
  dot_product_x8(q, v, n, out);
  // Pairs 8 to 15: v and out advance together, so out[8 + j] still belongs to v[8 + j].
  dot_product_x8(q, v + 8, n, out + 8);
}

void l2_x16_by_eights(const float* q, const float* const* v, std::size_t n, float* out) {
  l2_distance_squared_x8(q, v, n, out);
  l2_distance_squared_x8(q, v + 8, n, out + 8);
}

// The AVX-512 form only where the single kernels are AVX-512 ones too: the
// results must be theirs.
bool wide() { return selected_variant() == KernelVariant::Avx512; }

}  // namespace

bool sixteen_pairs_native() {
  static const bool native = wide();
  return native;
}

void dot_product_x16(const float* q, const float* const* v, std::size_t n, float* out) {
  static const KernelX4Fn f = wide() ? detail::dot_x16_avx512 : dot_x16_by_eights;
  f(q, v, n, out);
}

void l2_distance_squared_x16(const float* q, const float* const* v, std::size_t n, float* out) {
  static const KernelX4Fn f = wide() ? detail::l2_x16_avx512 : l2_x16_by_eights;
  f(q, v, n, out);
}

}  // namespace ruvonex::distance
