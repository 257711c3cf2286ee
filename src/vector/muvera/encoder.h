// MuveraEncoder: turns a set of token vectors into one fixed-dimensional
// encoding whose inner product with another encoding approximates the MaxSim
// similarity of the two token sets.
//
// The encoder is a pure function of its configuration and token dimension:
// its matrices are drawn from seeded generators at construction and never
// stored, so they come out bit-identical on every run, processor and build.
// Stored document encodings depend on this. Immutable after construction;
// any number of threads may encode at once.
//
// Encoding layout: `repetitions` blocks of num_partitions × proj_dim floats;
// partition p of block r starts at (r × num_partitions + p) × proj_dim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/vector/muvera/config.h"
#include "src/vector/muvera/tokens.h"

namespace ruvonex::vector::muvera {

// How the tokens that fall into one partition are combined.
enum class AggMode : std::uint8_t {
  Sum = 0,      // queries
  Average = 1,  // documents
};

class MuveraEncoder {
 public:
  // Throws StoreError "d_proj ({}) cannot exceed token_dim ({})" when d_proj
  // is larger than token_dim, "partition_bits ({}) must be below 64" and
  // "vector dimension exceeds u32::MAX" when the encoding would not fit a
  // 32-bit dimension.
  MuveraEncoder(std::size_t token_dim, const MultiVectorConfig& config);

  // The encoding of `tokens` (each token_dim floats; an empty list gives
  // fde_dim zeros). Throws StoreError "Token {} has dimension {} but
  // expected {}" for a token of another length.
  std::vector<float> encode(std::span<const TokenView> tokens, AggMode mode) const;
  std::vector<float> encode_document(std::span<const TokenView> tokens) const {
    return encode(tokens, AggMode::Average);
  }
  std::vector<float> encode_query(std::span<const TokenView> tokens) const {
    return encode(tokens, AggMode::Sum);
  }

  const MultiVectorConfig& config() const { return config_; }
  std::size_t token_dimension() const { return token_dim_; }
  std::size_t projected_dimension() const { return proj_dim_; }
  std::size_t fde_dimension() const { return fde_dim_; }
  std::size_t num_partitions() const { return num_partitions_; }
  // What a database file keeps to rebuild this encoder.
  StoredMultiVectorConfig stored_config() const { return {config_, token_dim_}; }

  // Row `bit` of repetition `repetition`'s hyperplanes (proj_dim floats).
  std::span<const float> hyperplane(std::size_t repetition, std::size_t bit) const;
  // Row `row` of the projection (token_dim floats); only with d_proj.
  std::span<const float> projection_row(std::size_t row) const;
  bool has_projection() const { return config_.d_proj.has_value(); }

 private:
  MultiVectorConfig config_;
  std::size_t token_dim_;       // floats per input token
  std::size_t proj_dim_;        // floats per token after projection
  std::size_t num_partitions_;  // 2^partition_bits
  std::size_t fde_dim_;         // repetitions × num_partitions × proj_dim
  // repetitions × partition_bits rows of proj_dim floats, repetition-major.
  std::vector<float> hyperplanes_;
  // d_proj rows of token_dim floats; empty without d_proj.
  std::vector<float> projection_;
};

}  // namespace ruvonex::vector::muvera
