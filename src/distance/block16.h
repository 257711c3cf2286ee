// Sixteen kernels against one query at once, for scans that score many
// stored vectors in a row: out[j] = dot_product(q, v[j], n) and
// l2_distance_squared(q, v[j], n) for j < 16, bit for bit what the
// dispatched single kernels give. With AVX-512 the sixteen strictly ordered
// lane sums run side by side in registers, about three times the speed of
// two eight-pair calls; elsewhere they are two eight-pair calls.
#pragma once

#include <cstddef>

namespace ruvonex::distance {

void dot_product_x16(const float* q, const float* const* v, std::size_t n, float* out);
void l2_distance_squared_x16(const float* q, const float* const* v, std::size_t n, float* out);

// Whether the sixteen-pair kernels run as one pass here (AVX-512) rather
// than as two eight-pair calls, so that padding a short group to sixteen
// costs less than it saves.
bool sixteen_pairs_native();

namespace detail {
// The AVX-512 forms, for processors that run the AVX-512 kernels.
void dot_x16_avx512(const float* q, const float* const* v, std::size_t n, float* out);
void l2_x16_avx512(const float* q, const float* const* v, std::size_t n, float* out);
}  // namespace detail

}  // namespace ruvonex::distance
