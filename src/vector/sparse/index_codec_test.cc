#include <gtest/gtest.h>

#include <random>

#include "src/types/compact/writer.h"
#include "src/vector/error/store_error.h"
#include "src/vector/sparse/index.h"

namespace ruvonex::vector::sparse::index::index_codec_test {
namespace {

namespace compact = ruvonex::types::compact;

SparseVector vec(std::vector<std::pair<std::uint32_t, float>> pairs) {
  return SparseVector::from_pairs(std::move(pairs));
}

void expect_same(const SparseIndex& a, const SparseIndex& b) {
  EXPECT_EQ(a.len(), b.len());
  EXPECT_EQ(a.vectors(), b.vectors());
  ASSERT_EQ(a.postings().size(), b.postings().size());
  for (const auto& [dim, list] : a.postings()) {
    auto it = b.postings().find(dim);
    ASSERT_NE(it, b.postings().end());
    EXPECT_EQ(list.elements, it->second.elements);
  }
}

std::string load_error(const std::vector<std::uint8_t>& bytes) {
  try {
    SparseIndex::from_bytes(bytes);
  } catch (const error::StoreError& e) {
    return e.what();
  }
  return "";
}

SparseIndex sample_index() {
  SparseIndex index;
  index.insert(0, vec({{1, 0.5f}, {300, -2.0f}}));
  index.insert(7, vec({{1, 1.5f}, {70000, 3.0f}}));
  index.insert(0xFFFFFFFFu, vec({{0xFFFFFFFFu, 0.25f}}));
  index.insert(9, vec({}));
  return index;
}

TEST(SparseIndexCodecTest, RoundTrips) {
  for (const SparseIndex& index : {SparseIndex(), sample_index()}) {
    expect_same(SparseIndex::from_bytes(index.to_bytes()), index);
  }
}

TEST(SparseIndexCodecTest, EmptyIndexBytes) {
  EXPECT_EQ(SparseIndex().to_bytes(), (std::vector<std::uint8_t>{0, 0, 0}));
}

// A blob written by hand, so the layout is checked byte for byte: one
// posting list and one vector.
TEST(SparseIndexCodecTest, ExactLayout) {
  SparseIndex index;
  index.insert(200, vec({{3, 1.0f}}));
  const std::vector<std::uint8_t> expected = {
      1,                       // postings
      3,                       // dimension
      1,                       // elements
      0xC8, 0x01,              // slot 200
      0x00, 0x00, 0x80, 0x3F,  // weight 1.0
      1,                       // vectors
      0xC8, 0x01,              // slot 200
      1, 3,                    // indices
      1, 0x00, 0x00, 0x80, 0x3F,  // values
      1,                       // len
  };
  EXPECT_EQ(index.to_bytes(), expected);
}

// Writes a blob of the given vectors with no posting lists and a stored len.
std::vector<std::uint8_t> blob_of(
    const std::vector<std::pair<std::uint32_t, std::pair<std::vector<std::uint32_t>,
                                                         std::vector<float>>>>& vectors,
    std::uint64_t len) {
  std::vector<std::uint8_t> out;
  compact::Writer w(&out);
  w.put_count(0);
  w.put_count(vectors.size());
  for (const auto& [slot, lists] : vectors) {
    w.put_varint(slot);
    w.put_count(lists.first.size());
    for (auto i : lists.first) w.put_varint(i);
    w.put_count(lists.second.size());
    for (auto v : lists.second) w.put_f32(v);
  }
  w.put_varint(len);
  return out;
}

TEST(SparseIndexCodecTest, RejectsCorruptVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    const char* fault;
  };
  const Case cases[] = {
      {{3, 3}, {1.0f, 2.0f}, "unsorted indices"},
      {{4, 3}, {1.0f, 2.0f}, "unsorted indices"},
      {{3}, {1.0f, 2.0f}, "mismatched lengths"},
      {{3, 4}, {1.0f, nan}, "non-finite weight"},
      {{3}, {-inf}, "non-finite weight"},
      {{5, 5}, {nan}, "mismatched lengths"},  // lengths are checked first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(blob_of({{7, {c.indices, c.values}}}, 1)),
              std::string("Corrupted SparseIndex: vector at slot 7 has ") + c.fault);
  }
}

TEST(SparseIndexCodecTest, StoredLenIsCorrected) {
  SparseIndex index = SparseIndex::from_bytes(blob_of({{1, {{2}, {1.0f}}}}, 99));
  EXPECT_EQ(index.len(), 1u);
}

TEST(SparseIndexCodecTest, DecodingFaultsAreReported) {
  EXPECT_EQ(load_error({}), "SparseIndex deserialize: Hit the end of buffer, expected more data");
  // A posting count far beyond the bytes that follow is refused before any
  // allocation is sized by it.
  EXPECT_EQ(load_error({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0}),
            "SparseIndex deserialize: Hit the end of buffer, expected more data");
}

// Every truncation and many single-bit flips of a real blob either load or
// fail with a StoreError; none may crash or allocate from a corrupt count
// (the sanitizer build runs this too).
TEST(SparseIndexCodecTest, DamagedBlobsFailCleanly) {
  SparseIndex index;
  std::mt19937 rng(7);
  for (std::uint32_t s = 0; s < 40; ++s) {
    std::vector<std::pair<std::uint32_t, float>> pairs;
    for (int i = 0; i < 5; ++i) pairs.emplace_back(rng() % 50, static_cast<float>(rng() % 9));
    index.insert(s * 37, vec(pairs));
  }
  const std::vector<std::uint8_t> blob = index.to_bytes();
  for (std::size_t n = 0; n < blob.size(); ++n) {
    std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + n);
    EXPECT_NE(load_error(cut), "") << "truncated to " << n;
  }
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<std::uint8_t> damaged = blob;
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    try {
      SparseIndex loaded = SparseIndex::from_bytes(damaged);
      EXPECT_EQ(loaded.len(), loaded.vectors().size());
    } catch (const error::StoreError&) {
    }
  }
}

}  // namespace
}  // namespace ruvonex::vector::sparse::index::index_codec_test
