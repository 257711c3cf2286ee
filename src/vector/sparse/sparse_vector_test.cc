/*
 * Checks from_pairs from both sides: a table of accepted inputs with the exact lists they must
 * produce, and a table of non-finite weights with the exact message each must raise.
 */
#include "src/vector/sparse/sparse_vector.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/vector/error/store_error.h"

namespace ruvonex::vector::sparse::sparse_vector_test {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

struct FromPairsCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, float>> pairs;
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
};

TEST(SparseVectorTest, FromPairsSortsAndKeepsFirstOfRepeats) {
  const FromPairsCase cases[] = {
      {"empty", {}, {}, {}},
      {"sorted and deduplicated", {{5, 1.0f}, {2, 0.5f}, {5, 3.0f}}, {2, 5}, {0.5f, 1.0f}},
      {"non-finite repeat is dropped unreported", {{5, 1.0f}, {5, NaN}}, {5}, {1.0f}},
      {"zero and negative weights kept", {{9, 0.0f}, {1, -2.5f}}, {1, 9}, {-2.5f, 0.0f}},
      {"extreme dimensions", {{0xFFFFFFFFu, 1.0f}, {0, 2.0f}}, {0, 0xFFFFFFFFu}, {2.0f, 1.0f}},
      {"three repeats keep input order", {{3, 7.0f}, {3, 8.0f}, {1, 1.0f}, {3, 9.0f}},
       {1, 3}, {1.0f, 7.0f}},
  };
  // In the case of three repeats, dimension 3 arrives with 7, 8 and 9; only a stable sort
  // guarantees that 7 comes first and is the one kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SparseVector v = SparseVector::from_pairs(c.pairs);
    // The accessors return spans, which have no operator==, so they are copied into vectors to
    // compare.
    EXPECT_EQ(std::vector<std::uint32_t>(v.indices().begin(), v.indices().end()), c.indices);
    EXPECT_EQ(std::vector<float>(v.values().begin(), v.values().end()), c.values);
  }
}

TEST(SparseVectorTest, FromPairsRejectsNonFiniteWeights) {
  const std::pair<float, const char*> cases[] = {
      {NaN, "sparse vector weights must be finite, found NaN"},
      {-NaN, "sparse vector weights must be finite, found NaN"},
      {Inf, "sparse vector weights must be finite, found inf"},
      {-Inf, "sparse vector weights must be finite, found -inf"},
  };
  for (const auto& [weight, message] : cases) {
    try {
      // The bad weight follows a valid one under another dimension, so it survives deduplication
      // and the check must look past the first weight.
      SparseVector::from_pairs({{1, 1.0f}, {5, weight}});
      // Without this line, a weight that was wrongly accepted would let the test pass, as the
      // message is compared only in the handler.
      ADD_FAILURE() << "accepted " << weight;
    } catch (const error::StoreError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace ruvonex::vector::sparse::sparse_vector_test
