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

// Phase one of the SIMD body: the four accumulators combined lane by lane
// into `lanes` (N floats). Returns the number of elements it consumed.
template <class Pack, bool kL2>
inline std::size_t simd_lanes(const float* a, const float* b, std::size_t n, float* lanes) {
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
  Pack::store(lanes, Pack::add(Pack::add(Pack::add(acc0, acc1), acc2), acc3));
  return chunks * N;
}

// Phase two: the lanes in lane order, then the trailing elements one by one.
template <bool kL2>
inline float tail_fma(float total, const float* a, const float* b, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) {
    if constexpr (kL2) {
      float d = a[i] - b[i];
      total = fma1(d, d, total);
    } else {
      total = fma1(a[i], b[i], total);
    }
  }
  return total;
}

template <class Pack, bool kL2>
inline float simd_body(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t N = Pack::N;
  alignas(64) float lanes[N];
  const std::size_t done = simd_lanes<Pack, kL2>(a, b, n, lanes);
  float total = lanes[0];
  for (std::size_t i = 1; i < N; ++i) total += lanes[i];
  return tail_fma<kL2>(total, a, b, done, n);
}

// Four kernels against one query at once: the same operations per pair, with
// the four strictly ordered lane sums interleaved so that they overlap.
template <class Pack, bool kL2>
inline void simd_body_x4(const float* q, const float* const* v, std::size_t n, float* out) {
  constexpr std::size_t N = Pack::N;
  alignas(64) float lanes[4][N];
  std::size_t done = 0;
  for (int j = 0; j < 4; ++j) done = simd_lanes<Pack, kL2>(q, v[j], n, lanes[j]);
  float t0 = lanes[0][0], t1 = lanes[1][0], t2 = lanes[2][0], t3 = lanes[3][0];
  for (std::size_t i = 1; i < N; ++i) {
    t0 += lanes[0][i];
    t1 += lanes[1][i];
    t2 += lanes[2][i];
    t3 += lanes[3][i];
  }
  out[0] = tail_fma<kL2>(t0, q, v[0], done, n);
  out[1] = tail_fma<kL2>(t1, q, v[1], done, n);
  out[2] = tail_fma<kL2>(t2, q, v[2], done, n);
  out[3] = tail_fma<kL2>(t3, q, v[3], done, n);
}

// Eight kernels against one query at once. Each pair's accumulators run as
// in simd_body; the strictly ordered lane sums and the trailing elements then
// run across the pairs, one lane of the 8-lane pack `P8` per pair, so the
// eight dependency chains advance together. Every lane performs the single
// kernel's operations in its order, so each result is the single kernel's.
template <class Pack, class P8, bool kL2>
inline void simd_body_x8(const float* q, const float* const* v, std::size_t n, float* out) {
  static_assert(P8::N == 8);
  constexpr std::size_t N = Pack::N;
  alignas(64) float lanes[8][N];
  alignas(64) float columns[N][8];
  std::size_t done = 0;
  for (std::size_t j = 0; j < 8; ++j) done = simd_lanes<Pack, kL2>(q, v[j], n, lanes[j]);
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < 8; ++j) columns[i][j] = lanes[j][i];
  }
  P8 total = P8::load(columns[0]);
  for (std::size_t i = 1; i < N; ++i) total = P8::add(total, P8::load(columns[i]));
  alignas(64) float qs[8], vs[8];
  for (std::size_t i = done; i < n; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      qs[j] = q[i];
      vs[j] = v[j][i];
    }
    const P8 a = P8::load(qs), b = P8::load(vs);
    if constexpr (kL2) {
      const P8 d = P8::sub(a, b);
      total = P8::fma(d, d, total);
    } else {
      total = P8::fma(a, b, total);
    }
  }
  P8::store(out, total);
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
inline void kernel_x4(const float* q, const float* const* v, std::size_t n, float* out) {
  if (n >= 16) return simd_body_x4<P16, kL2>(q, v, n, out);
  if (n >= 8) return simd_body_x4<P8, kL2>(q, v, n, out);
  if (n >= 4) return simd_body_x4<P4, kL2>(q, v, n, out);
  for (int j = 0; j < 4; ++j) out[j] = scalar_body<kL2>(q, v[j], n);
}

template <class P16, class P8, class P4, bool kL2>
inline void kernel_x8(const float* q, const float* const* v, std::size_t n, float* out) {
  if (n >= 16) return simd_body_x8<P16, P8, kL2>(q, v, n, out);
  if (n >= 8) return simd_body_x8<P8, P8, kL2>(q, v, n, out);
  if (n >= 4) return simd_body_x8<P4, P8, kL2>(q, v, n, out);
  for (int j = 0; j < 8; ++j) out[j] = scalar_body<kL2>(q, v[j], n);
}

template <class P16, class P8, class P4, bool kL2>
inline float kernel(const float* a, const float* b, std::size_t n) {
  if (n >= 16) return simd_body<P16, kL2>(a, b, n);
  if (n >= 8) return simd_body<P8, kL2>(a, b, n);
  if (n >= 4) return simd_body<P4, kL2>(a, b, n);
  return scalar_body<kL2>(a, b, n);
}
