/*
 * Picks a kernel variant from the processor's features and sends every public call through an
 * atomic function pointer. Each pointer starts at a resolver, which looks up the widest variant's
 * kernel, stores it over itself and then answers the call that triggered it, so later calls cost
 * one load and an indirect jump. The pointers resolve independently but agree, as the features
 * they depend on stay the same. The norm and the cosine distances have no kernels of their own and
 * are built from dot products.
 */
#include "src/distance/distance.h"

#include <cpuid.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "src/distance/kernels.h"

namespace ruvonex::distance {
namespace {

// Asked of cpuid directly: clang's __builtin_cpu_supports does not know "f16c".
bool cpu_has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // A return of 0 means cpuid leaf 1 is not available; that counts as no F16C, and ecx is not
  // looked at.
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

bool cpu_has(KernelVariant v) {
  // Fills the feature data that __builtin_cpu_supports reads, so the answers also hold when a
  // kernel is first called during static initialisation.
  __builtin_cpu_init();
  const bool sse = __builtin_cpu_supports("sse3") && __builtin_cpu_supports("ssse3") &&
                   __builtin_cpu_supports("sse4.1");
  switch (v) {
    case KernelVariant::Avx512:
      return sse && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("avx512f") && cpu_has_f16c() &&
             __builtin_cpu_supports("fma");
    case KernelVariant::Avx2:
      // The fused multiply-add of the summation order needs FMA; every AVX2
      // processor in practice has it, and one without falls back to SSE4.1,
      // which emulates the fused result exactly.
      return sse && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("fma");
    case KernelVariant::Sse41:
      return sse;
    case KernelVariant::Portable:
      return true;
  }
  // Reached only by a value outside the enumerators, which counts as unsupported.
  return false;
}

KernelVariant widest_variant() {
  // The order matters, as the first supported entry wins. Portable is left out because it needs no
  // test and is the fallback.
  for (KernelVariant v : {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Sse41}) {
    if (cpu_has(v)) return v;
  }
  return KernelVariant::Portable;
}

// Declared ahead because the pointers below start at these functions, while their bodies store
// into the pointers.
float dot_resolve(const float* a, const float* b, std::size_t n);
float l2_resolve(const float* a, const float* b, std::size_t n);
float norm_resolve(const float* a, const float* b, std::size_t n);
void dot_x4_resolve(const float* q, const float* const* v, std::size_t n, float* out);
void l2_x4_resolve(const float* q, const float* const* v, std::size_t n, float* out);
void dot_x8_resolve(const float* q, const float* const* v, std::size_t n, float* out);
void l2_x8_resolve(const float* q, const float* const* v, std::size_t n, float* out);

// One dispatch pointer per kernel, pointing at its resolver until first use.
std::atomic<KernelFn> dot_fn{dot_resolve};
// Initialised with a constant, so the pointer is already usable when another static initialiser
// calls a kernel.
std::atomic<KernelFn> l2_fn{l2_resolve};
std::atomic<KernelFn> norm_fn{norm_resolve};
std::atomic<KernelX4Fn> dot_x4_fn{dot_x4_resolve};
std::atomic<KernelX4Fn> l2_x4_fn{l2_x4_resolve};
std::atomic<KernelX4Fn> dot_x8_fn{dot_x8_resolve};
std::atomic<KernelX4Fn> l2_x8_fn{l2_x8_resolve};

void dot_x4_resolve(const float* q, const float* const* v, std::size_t n, float* out) {
  KernelX4Fn f = kernels_for(widest_variant()).dot_product_x4;
  // Relaxed order is enough here and in the other resolvers: the pointer leads to code, not to
  // data another thread must see written first. Threads that race through a resolver store the
  // same value, and a late one merely resolves again.
  dot_x4_fn.store(f, std::memory_order_relaxed);
  f(q, v, n, out);
}

void l2_x4_resolve(const float* q, const float* const* v, std::size_t n, float* out) {
  KernelX4Fn f = kernels_for(widest_variant()).l2_distance_squared_x4;
  l2_x4_fn.store(f, std::memory_order_relaxed);
  f(q, v, n, out);
}

void dot_x8_resolve(const float* q, const float* const* v, std::size_t n, float* out) {
  KernelX4Fn f = kernels_for(widest_variant()).dot_product_x8;
  dot_x8_fn.store(f, std::memory_order_relaxed);
  f(q, v, n, out);
}

void l2_x8_resolve(const float* q, const float* const* v, std::size_t n, float* out) {
  KernelX4Fn f = kernels_for(widest_variant()).l2_distance_squared_x8;
  l2_x8_fn.store(f, std::memory_order_relaxed);
  f(q, v, n, out);
}

// Takes the second operand only to fit KernelFn and ignores it. Going through dot_fn gives the
// bits of dot_product(a, a, n); if that pointer is still unresolved, this call resolves it.
float norm_via_dot(const float* a, const float*, std::size_t n) {
  return dot_fn.load(std::memory_order_relaxed)(a, a, n);
}

float dot_resolve(const float* a, const float* b, std::size_t n) {
  KernelFn f = kernels_for(widest_variant()).dot_product;
  dot_fn.store(f, std::memory_order_relaxed);
  return f(a, b, n);
}

float l2_resolve(const float* a, const float* b, std::size_t n) {
  KernelFn f = kernels_for(widest_variant()).l2_distance_squared;
  l2_fn.store(f, std::memory_order_relaxed);
  return f(a, b, n);
}

float norm_resolve(const float* a, const float* b, std::size_t n) {
  // KernelSet has no norm entry, so the pointer settles on the wrapper instead of a variant's
  // kernel.
  norm_fn.store(norm_via_dot, std::memory_order_relaxed);
  return norm_via_dot(a, b, n);
}

}  // namespace

bool variant_supported(KernelVariant variant) { return cpu_has(variant); }

KernelVariant selected_variant() {
  // Computed once, with thread-safe initialisation. The resolvers call widest_variant themselves
  // and reach the same answer.
  static const KernelVariant chosen = widest_variant();
  return chosen;
}

// Only hands out pointers and does not test the processor; running a kernel of an unsupported
// variant can stop the process with an illegal instruction.
KernelSet kernels_for(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::Avx512:
      return {detail::dot_avx512, detail::l2_avx512, detail::dot_x4_avx512, detail::l2_x4_avx512,
              detail::dot_x8_avx512, detail::l2_x8_avx512};
    case KernelVariant::Avx2:
      return {detail::dot_avx2, detail::l2_avx2, detail::dot_x4_avx2, detail::l2_x4_avx2,
              detail::dot_x8_avx2, detail::l2_x8_avx2};
    case KernelVariant::Sse41:
      return {detail::dot_sse41, detail::l2_sse41, detail::dot_x4_sse41, detail::l2_x4_sse41,
              detail::dot_x8_sse41, detail::l2_x8_sse41};
    case KernelVariant::Portable:
      break;
  }
  // The initialisers follow the member order of KernelSet: dot before L2, for one, four and then
  // eight pairs. Members of the same function type would swap without a compile error.
  return {detail::dot_portable, detail::l2_portable, detail::dot_x4_portable, detail::l2_x4_portable,
              detail::dot_x8_portable, detail::l2_x8_portable};
}

float dot_product(const float* a, const float* b, std::size_t n) {
  return dot_fn.load(std::memory_order_relaxed)(a, b, n);
}

float l2_distance_squared(const float* a, const float* b, std::size_t n) {
  return l2_fn.load(std::memory_order_relaxed)(a, b, n);
}

void dot_product_x4(const float* q, const float* const* v, std::size_t n, float* out) {
  dot_x4_fn.load(std::memory_order_relaxed)(q, v, n, out);
}

void l2_distance_squared_x4(const float* q, const float* const* v, std::size_t n, float* out) {
  l2_x4_fn.load(std::memory_order_relaxed)(q, v, n, out);
}

void dot_product_x8(const float* q, const float* const* v, std::size_t n, float* out) {
  dot_x8_fn.load(std::memory_order_relaxed)(q, v, n, out);
}

void l2_distance_squared_x8(const float* q, const float* const* v, std::size_t n, float* out) {
  l2_x8_fn.load(std::memory_order_relaxed)(q, v, n, out);
}

float norm_squared(const float* v, std::size_t n) {
  return norm_fn.load(std::memory_order_relaxed)(v, v, n);
}

float cosine_distance(const float* a, const float* b, std::size_t n) {
  // Empty vectors give self dots of -0.0, which compare equal to zero, so the result is NaN.
  return cosine_from_dots(dot_product(a, b, n), dot_product(a, a, n), dot_product(b, b, n));
}

float cosine_distance_precomputed(const float* a, const float* b, std::size_t n, float a_norm) {
  // Saves the pass over a for its norm. For a = {3, 4}, b = {4, 3} and a_norm = 5 the dots are 24
  // and 25, giving 1 - 24 / (5 * 5), about 0.04.
  return cosine_precomputed_from_dots(dot_product(a, b, n), a_norm, dot_product(b, b, n));
}

}  // namespace ruvonex::distance
