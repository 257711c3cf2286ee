// SQ8 scalar quantization: one unsigned byte per component, with one scale and
// one offset shared by every component of every vector of a graph.
//
// Code of x: round((x − offset) / scale) clamped to [0, 255] (NaN → 0).
// Value of code c: float(c)·scale + offset.
// Distances compare a prepared query with stored codes through an integer dot
// product plus per-vector norms and code sums. At most 65,535 dimensions, so
// the integer dot product fits 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace ruvonex::compression {

inline constexpr std::size_t SQ8_MAX_DIMENSIONS = 65535;

// Raised by training; what() is the message.
class QuantizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QuantizedVector {
  std::vector<std::uint8_t> data;  // one code per dimension
  std::int32_t sum = 0;            // sum of the codes
  float norm_sq = 0.0f;            // squared norm of the decoded vector
};

struct QueryPrep {
  std::vector<std::uint8_t> quantized;  // the query's codes
  float norm_sq = 0.0f;                 // squared norm of the query's own floats
  std::int32_t sum = 0;                 // sum of the query's codes
};

struct ScalarParams {
  float scale = 0.0f;           // width of one code step
  float offset = 0.0f;          // value of code 0
  std::size_t dimensions = 0;   // vector length trained on

  // Learns scale and offset from the 1st and 99th percentiles of (a sample of
  // at most 100,000 of) the values. Throws QuantizationError.
  static ScalarParams train_with_percentiles(std::span<const std::span<const float>> vectors);

  // Writes the codes of `v` into `codes` (length v.size()) and returns their sum.
  std::int32_t encode_into(std::span<const float> v, std::uint8_t* codes) const;
  QuantizedVector quantize(std::span<const float> v) const;
  // Squared norm of the decoded codes, summed in component order.
  float decoded_norm_sq(std::span<const std::uint8_t> codes) const;
  std::vector<float> dequantize(std::span<const std::uint8_t> codes) const;
  void dequantize_into(std::span<const std::uint8_t> codes, float* out) const;
  QueryPrep prepare_query(std::span<const float> query) const;
  // As prepare_query, reusing `prep`'s buffer.
  void prepare_query_into(std::span<const float> query, QueryPrep& prep) const;

  // Σ a[i]·b[i] over the common length, wrapping modulo 2³².
  static std::uint32_t int_dot_product(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
  static std::uint32_t int_dot_product_scalar(const std::uint8_t* a, const std::uint8_t* b,
                                              std::size_t n);
  static std::uint32_t int_dot_product_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                            std::size_t n);
};

}  // namespace ruvonex::compression
