/*
 * Builds the encoder's seeded random matrices and turns token sets into encodings with them. The
 * constructor checks the sizes before it draws anything, then fills the projection and the
 * hyperplanes. encode projects each token once, and for every repetition picks a partition from
 * the signs of the token's dot products with that repetition's hyperplanes and adds the token to
 * that partition's slice. Averaging waits until a repetition's tokens are all counted. Encoding
 * writes no member, so concurrent calls share only constant data.
 */
#include "src/vector/muvera/encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "src/distance/distance.h"
#include "src/vector/error/store_error.h"
#include "src/vector/muvera/seeded_rng.h"
#include "src/vector/muvera/standard_normal.h"

namespace ruvonex::vector::muvera {
namespace {

using error::StoreError;

// The projection's generator is kept apart from the repetitions' (seed + r).
constexpr std::uint64_t PROJECTION_SEED_OFFSET = 1'000'000;

// rows × cols standard-normal samples, row-major, each multiplied by `scale`
// in 32-bit arithmetic when one is given.
std::vector<float> gaussian_matrix(std::uint64_t seed, std::size_t rows, std::size_t cols,
                                   std::optional<float> scale) {
  SeededRng rng(seed);
  std::vector<float> matrix(rows * cols);
  // Entries consume one random stream in row-major order, so another fill order would change the
  // matrices and no longer match stored encodings.
  for (float& entry : matrix) {
    const float sample = standard_normal_f32(rng);
    entry = scale ? sample * *scale : sample;
  }
  return matrix;
}

// The default configuration gives 8 × 2^4 slices of 16 floats, 2048 in all. Both products are
// checked for 64-bit overflow before the 32-bit limit, so a wrapped result cannot pass as a small
// one.
std::size_t checked_fde_dim(std::uint8_t repetitions, std::uint8_t partition_bits,
                            std::size_t proj_dim) {
  // This must come first: shifting a 64-bit one by 64 or more is undefined.
  if (partition_bits >= 64) {
    throw StoreError("partition_bits (" + std::to_string(partition_bits) + ") must be below 64");
  }
  std::uint64_t blocks = 0;
  std::uint64_t fde = 0;
  if (__builtin_mul_overflow(std::uint64_t{repetitions}, std::uint64_t{1} << partition_bits,
                             &blocks) ||
      __builtin_mul_overflow(blocks, std::uint64_t{proj_dim}, &fde) ||
      fde > std::numeric_limits<std::uint32_t>::max()) {
    throw StoreError("vector dimension exceeds u32::MAX");
  }
  return static_cast<std::size_t>(fde);
}

}  // namespace

MuveraEncoder::MuveraEncoder(std::size_t token_dim, const MultiVectorConfig& config)
    : config_(config), token_dim_(token_dim) {
  if (config.d_proj && *config.d_proj > token_dim) {
    throw StoreError("d_proj (" + std::to_string(*config.d_proj) + ") cannot exceed token_dim (" +
                     std::to_string(token_dim) + ")");
  }
  proj_dim_ = config.d_proj ? *config.d_proj : token_dim;
  fde_dim_ = checked_fde_dim(config.repetitions, config.partition_bits, proj_dim_);
  num_partitions_ = std::size_t{1} << config.partition_bits;
  if (config.d_proj) {
    // Offsets the growth in squared length from summing over d_proj random components; 16
    // dimensions give a scale of 0.25.
    const float scale = 1.0f / std::sqrt(static_cast<float>(*config.d_proj));
    projection_ = gaussian_matrix(config.seed + PROJECTION_SEED_OFFSET, *config.d_proj, token_dim,
                                  scale);
  }
  hyperplanes_.reserve(std::size_t{config.repetitions} * config.partition_bits * proj_dim_);
  // Seeds advance by one per repetition and wrap modulo 2^64.
  for (std::uint8_t r = 0; r < config.repetitions; ++r) {
    const auto matrix =
        gaussian_matrix(config.seed + r, config.partition_bits, proj_dim_, std::nullopt);
    hyperplanes_.insert(hyperplanes_.end(), matrix.begin(), matrix.end());
  }
}

std::span<const float> MuveraEncoder::hyperplane(std::size_t repetition, std::size_t bit) const {
  // With 4 bits per repetition, repetition 2 and bit 1 give row 9.
  const std::size_t row = repetition * config_.partition_bits + bit;
  return std::span<const float>(hyperplanes_).subspan(row * proj_dim_, proj_dim_);
}

std::span<const float> MuveraEncoder::projection_row(std::size_t row) const {
  return std::span<const float>(projection_).subspan(row * token_dim_, token_dim_);
}

std::vector<float> MuveraEncoder::encode(std::span<const TokenView> tokens, AggMode mode) const {
  check_token_dimensions(tokens, token_dim_);
  std::vector<float> encoding(fde_dim_, 0.0f);
  if (tokens.empty()) return encoding;

  // Working vectors: the projected tokens, or the tokens themselves. The
  // projection does not depend on the repetition, so it is computed once.
  std::vector<float> projected;
  if (has_projection()) {
    projected.resize(tokens.size() * proj_dim_);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      for (std::size_t i = 0; i < proj_dim_; ++i) {
        projected[t * proj_dim_ + i] =
            distance::dot_product(projection_row(i).data(), tokens[t].data(), token_dim_);
      }
    }
  }
  auto working = [&](std::size_t t) -> const float* {
    return has_projection() ? projected.data() + t * proj_dim_ : tokens[t].data();
  };

  const std::size_t block_size = num_partitions_ * proj_dim_;
  std::vector<std::size_t> counts(num_partitions_);
  for (std::size_t r = 0; r < config_.repetitions; ++r) {
    float* block = encoding.data() + r * block_size;
    // Counts belong to one repetition, since each one splits the tokens anew.
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const float* p = working(t);
      // The first hyperplane gives the most significant bit; a dot product of
      // 0 or NaN gives a 0 bit.
      std::uint64_t code = 0;
      for (std::size_t b = 0; b < config_.partition_bits; ++b) {
        const float side = distance::dot_product(hyperplane(r, b).data(), p, proj_dim_);
        code = code * 2 + (side > 0.0f ? 1 : 0);
      }
      // The mapping is one-to-one, so distinct sign patterns keep distinct partitions. Bits 1, 1,
      // 0 give code 6 and partition 6 ^ 3 = 5.
      const std::uint64_t partition = code ^ (code >> 1);  // binary-reflected Gray code
      float* slice = block + partition * proj_dim_;
      for (std::size_t j = 0; j < proj_dim_; ++j) slice[j] += p[j];
      ++counts[partition];
    }
    if (mode == AggMode::Average) {
      for (std::size_t partition = 0; partition < num_partitions_; ++partition) {
        // An empty partition stays zero; going on would multiply its zeros by infinity and store
        // NaN.
        if (counts[partition] == 0) continue;
        // Multiplying by the rounded inverse can differ in the last bit from dividing by the
        // count, so swapping one for the other would alter encodings.
        const float inverse = 1.0f / static_cast<float>(counts[partition]);
        float* slice = block + partition * proj_dim_;
        for (std::size_t j = 0; j < proj_dim_; ++j) slice[j] *= inverse;
      }
    }
  }
  return encoding;
}

}  // namespace ruvonex::vector::muvera
