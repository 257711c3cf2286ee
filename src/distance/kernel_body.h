// The one summation order shared by every kernel variant.
//
// Included by each variant's translation unit after its target pragma, inside
// an anonymous namespace, so each variant instantiates its own copy. A `Pack`
// type supplies N float lanes:
//   static constexpr std::size_t N;
//   static Pack zero();
//   static Pack load(const float* p);
//   static Pack fma(Pack a, Pack b, Pack acc);  // a·b + acc, rounded once per lane
//   static Pack sub(Pack a, Pack b);
//   static Pack add(Pack a, Pack b);
//   static void store(float* out, Pack v);      // out[0..N)
// and `fma1(a, b, c)` does the scalar fused multiply-add.
//
// Order: four accumulators take chunks round-robin; leftover chunks go to
// accumulator 0; accumulators combine as ((acc0 + acc1) + acc2) + acc3; lanes
// add in lane order; trailing elements fold in one at a time with an FMA.

template <class Pack, bool kL2>
inline float simd_body(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t N = Pack::N;
  const std::size_t chunks = n / N;
  Pack acc0 = Pack::zero(), acc1 = Pack::zero(), acc2 = Pack::zero(), acc3 = Pack::zero();
  auto step = [&](Pack& acc, std::size_t chunk) {
    Pack va = Pack::load(a + chunk * N);
    Pack vb = Pack::load(b + chunk * N);
    if constexpr (kL2) {
      Pack d = Pack::sub(va, vb);
      acc = Pack::fma(d, d, acc);
    } else {
      acc = Pack::fma(va, vb, acc);
    }
  };
  std::size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    step(acc0, c);
    step(acc1, c + 1);
    step(acc2, c + 2);
    step(acc3, c + 3);
  }
  for (; c < chunks; ++c) step(acc0, c);
  Pack sum = Pack::add(Pack::add(Pack::add(acc0, acc1), acc2), acc3);
  alignas(64) float lanes[N];
  Pack::store(lanes, sum);
  float total = lanes[0];
  for (std::size_t i = 1; i < N; ++i) total += lanes[i];
  for (std::size_t i = chunks * N; i < n; ++i) {
    if constexpr (kL2) {
      float d = a[i] - b[i];
      total = fma1(d, d, total);
    } else {
      total = fma1(a[i], b[i], total);
    }
  }
  return total;
}

template <bool kL2>
inline float scalar_body(const float* a, const float* b, std::size_t n) {
  float total = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float t;
    if constexpr (kL2) {
      float d = a[i] - b[i];
      t = d * d;
    } else {
      t = a[i] * b[i];
    }
    total += t;
  }
  return total;
}

template <class P16, class P8, class P4, bool kL2>
inline float kernel(const float* a, const float* b, std::size_t n) {
  if (n >= 16) return simd_body<P16, kL2>(a, b, n);
  if (n >= 8) return simd_body<P8, kL2>(a, b, n);
  if (n >= 4) return simd_body<P4, kL2>(a, b, n);
  return scalar_body<kL2>(a, b, n);
}
