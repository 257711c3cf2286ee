/*
 * Learns one linear mapping from floats to bytes and applies it in both directions. Training picks
 * scale and offset from a sorted sample; encoding, decoding and query preparation then read those
 * two fields without changing them. A quantized vector carries the norm of its decoded codes, a
 * prepared query that of its original floats.
 */
#include "src/compression/scalar.h"

#include <algorithm>
#include <cmath>

#include "src/distance/distance.h"

namespace ruvonex::compression {
namespace {

constexpr std::size_t MAX_TRAINING_VALUES = 100000;

// Ascending, NaN last, so that sorting never misbehaves on unordered values.
bool value_less(float a, float b) { return a < b || (b != b && a == a); }

// Clamps before the cast, because converting an out-of-range float to an integer is undefined; the
// negated comparison is what sends NaN to 0.
inline std::uint8_t encode_one(float x, float offset, float inv) {
  float v = (x - offset) * inv;
  if (!(v >= 0.0f)) v = 0.0f;  // NaN too
  if (v > 255.0f) v = 255.0f;
  v = std::round(v);
  if (v > 255.0f) v = 255.0f;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

ScalarParams ScalarParams::train_with_percentiles(std::span<const std::span<const float>> vectors) {
  if (vectors.empty()) throw QuantizationError("Need at least one vector to train");
  const std::size_t d = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != d) throw QuantizationError("All vectors must have same dimensions");
  }
  if (d > SQ8_MAX_DIMENSIONS) {
    throw QuantizationError("SQ8 quantization supports at most 65,535 dimensions");
  }
  const std::size_t total = d * vectors.size();
  std::vector<float> kept;
  if (total > MAX_TRAINING_VALUES) {
    // With 256,000 values the step is 2: positions 0, 2, 4 and so on are kept, until 100,000 kept
    // values end the walk.
    const std::size_t step = std::max<std::size_t>(1, total / MAX_TRAINING_VALUES);
    kept.reserve(MAX_TRAINING_VALUES);
    std::size_t p = 0;
    for (const auto& v : vectors) {
      for (float x : v) {
        if (p % step == 0) {
          kept.push_back(x);
          if (kept.size() == MAX_TRAINING_VALUES) break;
        }
        ++p;
      }
      if (kept.size() == MAX_TRAINING_VALUES) break;
    }
  } else {
    kept.reserve(total);
    for (const auto& v : vectors) kept.insert(kept.end(), v.begin(), v.end());
  }
  std::sort(kept.begin(), kept.end(), value_less);
  const std::size_t m = kept.size();
  // Truncates to a position in the sorted sample: 32,768 values at 0.01 give 327.68, so index 327.
  auto index_at = [m](float fraction) {
    auto idx = static_cast<std::size_t>(static_cast<float>(m) * fraction);
    return std::min(idx, m - 1);
  };
  const float lo = kept[index_at(0.01f)];
  const float hi = kept[index_at(0.99f)];
  ScalarParams params;
  params.dimensions = d;
  if (hi - lo < 1e-7f) {
    // Equal values would make the scale 0 and its inverse infinite, so a range of width 1 centred
    // on lo is used: for lo = 1 it runs from 0.5 to 1.5.
    params.scale = 1.0f / 255.0f;
    params.offset = lo - 0.5f;
  } else {
    params.scale = (hi - lo) / 255.0f;
    params.offset = lo;
  }
  return params;
}

std::int32_t ScalarParams::encode_into(std::span<const float> v, std::uint8_t* codes) const {
  const float inv = 1.0f / scale;
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    codes[i] = encode_one(v[i], offset, inv);
    // At 65,535 components the sum is at most 16,711,425, well inside 32 bits.
    sum += codes[i];
  }
  return sum;
}

float ScalarParams::decoded_norm_sq(std::span<const std::uint8_t> codes) const {
  // Adding to -0.0 leaves a float unchanged, even a zero's sign; empty codes therefore return
  // -0.0.
  float acc = -0.0f;
  for (std::uint8_t c : codes) {
    const float x = static_cast<float>(c) * scale + offset;
    acc += x * x;
  }
  return acc;
}

QuantizedVector ScalarParams::quantize(std::span<const float> v) const {
  QuantizedVector q;
  q.data.resize(v.size());
  q.sum = encode_into(v, q.data.data());
  // Must follow encode_into, since it reads the codes just written.
  q.norm_sq = decoded_norm_sq(q.data);
  return q;
}

void ScalarParams::dequantize_into(std::span<const std::uint8_t> codes, float* out) const {
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = static_cast<float>(codes[i]) * scale + offset;
}

std::vector<float> ScalarParams::dequantize(std::span<const std::uint8_t> codes) const {
  std::vector<float> out(codes.size());
  dequantize_into(codes, out.data());
  return out;
}

QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep prep;
  prepare_query_into(query, prep);
  return prep;
}

void ScalarParams::prepare_query_into(std::span<const float> query, QueryPrep& prep) const {
  // Resizing first gives encode_into room for its codes; a buffer already large enough is not
  // reallocated.
  prep.quantized.resize(query.size());
  prep.sum = encode_into(query, prep.quantized.data());
  prep.norm_sq = distance::norm_squared(query.data(), query.size());
}

std::uint32_t ScalarParams::int_dot_product(const std::uint8_t* a, const std::uint8_t* b,
                                            std::size_t n) {
  // The AVX2 variant may run only where the processor has those instructions; the scalar loop
  // gives the same sum elsewhere.
  if (__builtin_cpu_supports("avx2")) return int_dot_product_avx2(a, b, n);
  return int_dot_product_scalar(a, b, n);
}

std::uint32_t ScalarParams::int_dot_product_scalar(const std::uint8_t* a, const std::uint8_t* b,
                                                   std::size_t n) {
  std::uint32_t sum = 0;
  // The largest sum, 65,535 · 255 · 255 = 4,261,413,375, still fits 32 unsigned bits.
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(a[i]) * b[i];
  return sum;
}

}  // namespace ruvonex::compression
