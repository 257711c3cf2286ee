/*
 * Tests the encoder against a reference run and through cases small enough to work out by hand.
 * tokens_for makes the same pseudo-random tokens as the reference, config_of builds
 * configurations, and bits_of turns floats into integers so that results can be compared bit for
 * bit. Further tests cover sizes, refused configurations and tokens, aggregation, zero tokens and
 * how the matrices depend on the seed.
 */
#include "src/vector/muvera/encoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "src/vector/error/store_error.h"
#include "src/vector/muvera/python_reference_testing.h"

namespace ruvonex::vector::muvera {
namespace {

using error::StoreError;

// The reference script's test tokens: a 64-bit LCG; each value is
// (high 24 bits of the state) / 2^23 − 1, exact in float32.
std::vector<std::vector<float>> tokens_for(std::uint64_t seed, std::size_t n, std::size_t dim) {
  // One state runs through all tokens in order, so asking for more tokens of the same dimension
  // keeps the earlier ones unchanged.
  std::uint64_t state = seed;
  std::vector<std::vector<float>> tokens(n, std::vector<float>(dim));
  for (auto& token : tokens) {
    for (float& v : token) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 24 bits span −1 to just under 1: 0 gives −1, 2^23 gives 0 and 2^24 − 1 gives 1 −
      // 2^−23.
      v = static_cast<float>(static_cast<double>(state >> 40) / (1 << 23) - 1.0);
    }
  }
  return tokens;
}

MultiVectorConfig config_of(std::uint8_t repetitions, std::uint8_t bits,
                            std::optional<std::uint8_t> d_proj, std::uint64_t seed) {
  MultiVectorConfig config;
  config.repetitions = repetitions;
  config.partition_bits = bits;
  config.d_proj = d_proj;
  config.seed = seed;
  return config;
}

// Comparing bit patterns tells −0 from +0 and lets identical NaNs match, which float comparison
// does not. Each pattern is widened to 64 bits to match the element type of the reference lines.
std::vector<std::uint64_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint64_t> out;
  for (const float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// The fields go into the reference command in this order; the last one is the number of tokens to
// generate.
struct ReferenceCase {
  std::size_t token_dim;
  std::uint8_t repetitions;
  std::uint8_t bits;
  int d_proj;  // −1: no projection
  std::uint64_t seed;
  AggMode mode;
  std::uint64_t tokens_seed;
  std::size_t tokens;
};

TEST(MuveraEncoderTest, EncodingsMatchIndependentReference) {
  const ReferenceCase cases[] = {
      {16, 3, 2, -1, 42, AggMode::Sum, 1, 5},
      {32, 4, 3, 8, 7, AggMode::Average, 2, 9},
      {20, 2, 4, 20, 123456789, AggMode::Average, 3, 12},    // d_proj = token_dim
      {5, 2, 1, 3, 0xFFFFFFFFFFFFFFFFull, AggMode::Sum, 4, 4},  // seeds wrap around
      {7, 2, 0, -1, 9, AggMode::Average, 5, 3},              // one partition
      {3, 3, 2, -1, 11, AggMode::Sum, 6, 6},                 // dot below 4 lanes
      {128, 2, 4, 16, 42, AggMode::Average, 7, 6},           // the default shape
      {40, 2, 3, 12, 5, AggMode::Sum, 8, 0},                 // no tokens
  };
  std::vector<std::string> commands;
  for (const auto& c : cases) {
    std::ostringstream command;
    // The int conversions matter: a stream would print std::uint8_t as a character.
    command << "encode " << c.token_dim << ' ' << int{c.repetitions} << ' ' << int{c.bits} << ' '
            << c.d_proj << ' ' << c.seed << (c.mode == AggMode::Sum ? " sum " : " average ")
            << c.tokens_seed << ' ' << c.tokens;
    commands.push_back(command.str());
  }
  const auto lines = testing::run_reference(commands);
  // Too few lines would make the indexing below read past the end, so the test stops here.
  ASSERT_EQ(lines.size(), commands.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ReferenceCase& c = cases[i];
    SCOPED_TRACE(commands[i]);
    std::optional<std::uint8_t> d_proj;
    // A negative value leaves d_proj unset, while the reference receives it as −1.
    if (c.d_proj >= 0) d_proj = static_cast<std::uint8_t>(c.d_proj);
    const MuveraEncoder encoder(c.token_dim, config_of(c.repetitions, c.bits, d_proj, c.seed));
    const auto tokens = tokens_for(c.tokens_seed, c.tokens, c.token_dim);
    EXPECT_EQ(bits_of(encoder.encode(token_views(tokens), c.mode)), lines[i]);
  }
}

// The default shape is 8 repetitions × 16 partitions × 16 projected dimensions = 2048 floats.
TEST(MuveraEncoderTest, DimensionsFollowConfiguration) {
  const MuveraEncoder defaults(128, MultiVectorConfig{});
  EXPECT_EQ(defaults.projected_dimension(), 16u);
  EXPECT_EQ(defaults.fde_dimension(), 2048u);
  EXPECT_EQ(defaults.token_dimension(), 128u);

  // Zero repetitions are accepted and give an empty encoding, because the size product is zero and
  // the repetition loops do not run.
  const MuveraEncoder no_repetitions(8, config_of(0, 3, std::nullopt, 1));
  EXPECT_EQ(no_repetitions.fde_dimension(), 0u);
  const auto tokens = tokens_for(1, 3, 8);
  EXPECT_TRUE(no_repetitions.encode_document(token_views(tokens)).empty());
}

// Messages are compared in full, so rewording an error breaks this test. In the last refused case
// 255 × 2^63 overflows 64 bits before the token dimension is multiplied in. The accepted size at
// the end needs little memory, since construction draws only 31 hyperplane values; calling encode
// there would allocate 2^31 floats.
TEST(MuveraEncoderTest, RefusesConfigurationsItCannotEncode) {
  struct Case {
    std::size_t token_dim;
    MultiVectorConfig config;
    std::string message;
  };
  const Case cases[] = {
      {8, config_of(2, 2, 9, 1), "d_proj (9) cannot exceed token_dim (8)"},
      {8, config_of(1, 64, std::nullopt, 1), "partition_bits (64) must be below 64"},
      {8, config_of(255, 255, std::nullopt, 1), "partition_bits (255) must be below 64"},
      // 2 × 2^31 × 1 floats: one past the largest 32-bit dimension.
      {1, config_of(2, 31, std::nullopt, 1), "vector dimension exceeds u32::MAX"},
      // Overflows 64 bits.
      {1u << 20, config_of(255, 63, std::nullopt, 1), "vector dimension exceeds u32::MAX"},
  };
  for (const auto& c : cases) {
    try {
      MuveraEncoder encoder(c.token_dim, c.config);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The largest dimension that fits is accepted (no matrix is that large).
  EXPECT_EQ(MuveraEncoder(1, config_of(1, 31, std::nullopt, 1)).fde_dimension(), 1u << 31);
}

TEST(MuveraEncoderTest, RefusesTokenOfWrongLength) {
  const MuveraEncoder encoder(4, config_of(2, 2, std::nullopt, 3));
  // Only the second token is short, so the message must name index 1, counted from zero.
  const std::vector<std::vector<float>> tokens = {{1, 2, 3, 4}, {1, 2, 3}};
  try {
    encoder.encode_query(token_views(tokens));
    ADD_FAILURE();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "Token 1 has dimension 3 but expected 4");
  }
}

TEST(MuveraEncoderTest, AggregationWithinOnePartition) {
  // With no hyperplanes every token lands in the one partition of each block.
  const MuveraEncoder encoder(3, config_of(2, 0, std::nullopt, 5));
  const std::vector<std::vector<float>> one = {{1.0f, -2.0f, 4.0f}};
  const std::vector<std::vector<float>> two = {{1.0f, -2.0f, 4.0f}, {3.0f, 0.0f, -1.0f}};
  // With one token the average multiplies by 1, so both modes agree.
  EXPECT_EQ(encoder.encode_query(token_views(one)), encoder.encode_document(token_views(one)));
  // The sums 1 + 3, −2 + 0 and 4 − 1 give 4, −2, 3, once per repetition, and the averages below
  // are their halves. All are exact in binary, so plain equality works.
  EXPECT_EQ(encoder.encode_query(token_views(two)),
            (std::vector<float>{4, -2, 3, 4, -2, 3}));
  EXPECT_EQ(encoder.encode_document(token_views(two)),
            (std::vector<float>{2, -1, 1.5f, 2, -1, 1.5f}));
}

// Zero dot products give only 0 bits, so the code is 0 and its Gray code is 0 too.
TEST(MuveraEncoderTest, ZeroTokenFallsIntoPartitionZero) {
  const MuveraEncoder encoder(6, config_of(3, 3, 4, 8));
  const std::size_t block = encoder.num_partitions() * encoder.projected_dimension();
  const std::vector<std::vector<float>> zero = {std::vector<float>(6, 0.0f)};
  const std::vector<std::vector<float>> mixed = {std::vector<float>(6, 0.0f),
                                                 {1, 2, 3, 4, 5, 6}};
  const auto with_zero = encoder.encode_query(token_views(mixed));
  const std::vector<std::vector<float>> without = {{1, 2, 3, 4, 5, 6}};
  const auto only_other = encoder.encode_query(token_views(without));
  // Adding a zero token changes no sum, but averaging counts it, in partition 0.
  EXPECT_EQ(with_zero, only_other);
  const auto averaged = encoder.encode_document(token_views(mixed));
  const auto reference = encoder.encode_document(token_views(without));
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t p = 0; p < encoder.num_partitions(); ++p) {
      for (std::size_t j = 0; j < encoder.projected_dimension(); ++j) {
        const std::size_t at = r * block + p * encoder.projected_dimension() + j;
        if (p == 0) {
          // Where the other token shares partition 0 the count is 2, which halves the value
          // exactly. Otherwise the slice holds only the zero token and stays zero.
          EXPECT_EQ(averaged[at], reference[at] == 0.0f ? 0.0f : reference[at] * 0.5f) << at;
        } else {
          EXPECT_EQ(averaged[at], reference[at]) << at;
        }
      }
    }
  }
  EXPECT_EQ(encoder.encode_query(token_views(zero)), std::vector<float>(encoder.fde_dimension()));
}

TEST(MuveraEncoderTest, MatricesDependOnlyOnConfiguration) {
  const MuveraEncoder a(12, config_of(3, 2, 6, 77));
  const MuveraEncoder b(12, config_of(3, 2, 6, 77));
  // An adjacent seed lets the last check compare 77 + 1 with 78 + 0.
  const MuveraEncoder other_seed(12, config_of(3, 2, 6, 78));
  const auto tokens = tokens_for(3, 5, 12);
  EXPECT_EQ(bits_of(a.encode_document(token_views(tokens))),
            bits_of(b.encode_document(token_views(tokens))));
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t bit = 0; bit < 2; ++bit) {
      const auto ha = a.hyperplane(r, bit);
      const auto hb = b.hyperplane(r, bit);
      EXPECT_TRUE(std::equal(ha.begin(), ha.end(), hb.begin()));
    }
  }
  const auto pa = a.projection_row(0);
  const auto po = other_seed.projection_row(0);
  EXPECT_FALSE(std::equal(pa.begin(), pa.end(), po.begin()));
  // Repetition r + 1 of one seed draws what repetition r of seed + 1 draws.
  const auto shifted = other_seed.hyperplane(0, 0);
  const auto next = a.hyperplane(1, 0);
  EXPECT_TRUE(std::equal(shifted.begin(), shifted.end(), next.begin()));
}

}  // namespace
}  // namespace ruvonex::vector::muvera
