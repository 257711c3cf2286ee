// Portable variant: plain arrays of lanes and the library's correctly rounded fmaf.
#include <cmath>
#include <cstddef>

#include "src/distance/kernels.h"

namespace ruvonex::distance::detail {
namespace {

// Rounds once by definition, whereas a * b + c could round the product first and change the last
// bit.
inline float fma1(float a, float b, float c) { return std::fmaf(a, b, c); }

// L floats standing in for a vector register. The sizes used below, 16, 8 and 4, equal the lane
// counts of the vector variants, so chunks, accumulators and lane sums fall in the same places.
template <std::size_t L>
struct ArrayPack {
  static constexpr std::size_t N = L;
  float v[L];
  static ArrayPack zero() {
    // The lanes start out uninitialised, so the loop has to set every one.
    ArrayPack p;
    for (std::size_t i = 0; i < L; ++i) p.v[i] = 0.0f;
    return p;
  }
  static ArrayPack load(const float* src) {
    ArrayPack p;
    for (std::size_t i = 0; i < L; ++i) p.v[i] = src[i];
    return p;
  }
  // acc arrives by value and doubles as the result; the caller's accumulator changes only when it
  // assigns the return value.
  static ArrayPack fma(ArrayPack a, ArrayPack b, ArrayPack acc) {
    for (std::size_t i = 0; i < L; ++i) acc.v[i] = std::fmaf(a.v[i], b.v[i], acc.v[i]);
    return acc;
  }
  static ArrayPack sub(ArrayPack a, ArrayPack b) {
    for (std::size_t i = 0; i < L; ++i) a.v[i] -= b.v[i];
    return a;
  }
  // Adds lane by lane and never across lanes. Summing the lanes is left to the shared body, which
  // fixes that order.
  static ArrayPack add(ArrayPack a, ArrayPack b) {
    for (std::size_t i = 0; i < L; ++i) a.v[i] += b.v[i];
    return a;
  }
  static void store(float* out, ArrayPack p) {
    for (std::size_t i = 0; i < L; ++i) out[i] = p.v[i];
  }
};

#include "src/distance/kernel_body.h"

}  // namespace

// With n = 100, six chunks of 16 are taken: four go to separate accumulators, two more to the
// first, and the last 4 elements are folded in singly.
float dot_portable(const float* a, const float* b, std::size_t n) {
  return kernel<ArrayPack<16>, ArrayPack<8>, ArrayPack<4>, false>(a, b, n);
}
float l2_portable(const float* a, const float* b, std::size_t n) {
  return kernel<ArrayPack<16>, ArrayPack<8>, ArrayPack<4>, true>(a, b, n);
}
void dot_x4_portable(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x4<ArrayPack<16>, ArrayPack<8>, ArrayPack<4>, false>(q, vs, n, out);
}
void l2_x4_portable(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x4<ArrayPack<16>, ArrayPack<8>, ArrayPack<4>, true>(q, vs, n, out);
}
// ArrayPack<8> is also the pack that runs across the eight pairs, whatever chunk size n selects.
void dot_x8_portable(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x8<ArrayPack<16>, ArrayPack<8>, ArrayPack<4>, false>(q, vs, n, out);
}
void l2_x8_portable(const float* q, const float* const* vs, std::size_t n, float* out) {
  kernel_x8<ArrayPack<16>, ArrayPack<8>, ArrayPack<4>, true>(q, vs, n, out);
}

}  // namespace ruvonex::distance::detail
