/*
 * Checks the flat layout, the renumbering and the byte forms of MultiVecStorage against small
 * values worked out by hand. Most tests share a fixture of three slots, the middle one empty,
 * whose six floats make three rows of dimension 2. Expected offsets are compared directly as well
 * as through read_tokens, so a layout change shows up even if the tokens still read back
 * correctly. The last test feeds random blobs to from_bytes and compares two ways of reading
 * whatever it accepts.
 */
#include "src/vector/muvera/storage.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/vector/error/store_error.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::muvera::storage {
namespace {

using error::StoreError;
using Tokens = std::vector<std::vector<float>>;
using Bytes = std::vector<std::uint8_t>;

// Copies the views into owned vectors so they can be compared by value. value() throws for a slot
// without an entry, so a missing slot cannot pass for an empty one.
Tokens read_tokens(const MultiVecStorage& storage, std::uint32_t slot) {
  const std::vector<TokenView> views = storage.get_tokens(slot).value();
  Tokens out;
  for (const TokenView view : views) out.emplace_back(view.begin(), view.end());
  return out;
}

// The views last only for this call, which is enough because add copies the floats into its own
// list.
std::uint32_t add(MultiVecStorage& storage, const Tokens& tokens) {
  return storage.add(token_views(tokens));
}

using store::testing::error_of;

class MultiVecStorageTest : public ::testing::Test {
 protected:
  // Slot 0: two tokens, slot 1: none, slot 2: one token.
  MultiVecStorageTest() : storage_(2) {
    add(storage_, {{1, 2}, {3, 4}});
    add(storage_, {});
    add(storage_, {{5, 6}});
  }
  MultiVecStorage storage_;
};

TEST_F(MultiVecStorageTest, AddAndReadBack) {
  EXPECT_EQ(storage_.len(), 3u);
  EXPECT_EQ(read_tokens(storage_, 0), (Tokens{{1, 2}, {3, 4}}));
  EXPECT_EQ(read_tokens(storage_, 1), Tokens{});
  EXPECT_EQ(read_tokens(storage_, 2), (Tokens{{5, 6}}));
  EXPECT_FALSE(storage_.get_tokens(3).has_value());
  // The empty slot 1 also takes start 2, the row count when it was added, and so shares its start
  // with slot 2.
  EXPECT_EQ(storage_.offsets(), (std::vector<TokenRange>{{0, 2}, {2, 0}, {2, 1}}));
  // Views point into the flat list: nothing is copied.
  EXPECT_EQ(storage_.get_tokens(2)->at(0).data(), storage_.vectors().data() + 4);
}

TEST_F(MultiVecStorageTest, RefusedAddChangesNothing) {
  // The first token is valid and the second is not, so an add that checked while appending would
  // leave a stray row behind.
  const Tokens wrong = {{1, 2}, {1, 2, 3}};
  EXPECT_EQ(error_of([&] { add(storage_, wrong); }), "Token 1 has dimension 3 but expected 2");
  const std::vector<float> token = {0, 0};
  // All 65,536 views refer to the same two floats, which keeps the oversized input small.
  const std::vector<TokenView> too_many(MAX_TOKENS_PER_SLOT + 1, TokenView(token));
  EXPECT_EQ(error_of([&] { storage_.check_add(too_many); }),
            "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(error_of([&] { storage_.add(too_many); }),
            "Token count overflow (>65K tokens per doc)");
  EXPECT_EQ(storage_.len(), 3u);
  EXPECT_EQ(storage_.vectors().size(), 6u);
  // The largest count is accepted.
  const std::vector<TokenView> most(MAX_TOKENS_PER_SLOT, TokenView(token));
  // Tests the limit of 65,535 through check_add, so nothing is stored.
  EXPECT_NO_THROW(storage_.check_add(most));
}

TEST(MultiVecStorageDimTest, ZeroDimensionIsRefused) {
  EXPECT_THROW(MultiVecStorage(0), StoreError);
}

TEST_F(MultiVecStorageTest, CompactRelaysRowsInNewSlotOrder) {
  // Old slot 1 is missing from the map and is dropped; having no rows, it leaves the float list
  // unchanged.
  storage_.compact({{0, 0}, {2, 1}});
  EXPECT_EQ(storage_.len(), 2u);
  EXPECT_EQ(read_tokens(storage_, 0), (Tokens{{1, 2}, {3, 4}}));
  EXPECT_EQ(read_tokens(storage_, 1), (Tokens{{5, 6}}));
  EXPECT_EQ(storage_.vectors(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(MultiVecStorageTest, CompactReordersAndLeavesGapsEmpty) {
  // Old slot 2 becomes 0, old slot 0 becomes 3; new slots 1 and 2 get nothing.
  storage_.compact({{2, 0}, {0, 3}});
  // Old slot 2 is laid first and takes row 0; old slot 0 follows with rows 1 and 2. The largest
  // new slot is 3, which makes four entries, and the two gaps keep (0, 0).
  EXPECT_EQ(storage_.offsets(), (std::vector<TokenRange>{{0, 1}, {0, 0}, {0, 0}, {1, 2}}));
  EXPECT_EQ(read_tokens(storage_, 0), (Tokens{{5, 6}}));
  EXPECT_EQ(read_tokens(storage_, 3), (Tokens{{1, 2}, {3, 4}}));
  EXPECT_EQ(storage_.vectors(), (std::vector<float>{5, 6, 1, 2, 3, 4}));
}

TEST_F(MultiVecStorageTest, CompactWithEmptyMapEmpties) {
  storage_.compact({});
  EXPECT_EQ(storage_.len(), 0u);
  EXPECT_TRUE(storage_.vectors().empty());
  // The dimension survives, so the emptied storage accepts tokens again and numbers them from slot
  // 0.
  EXPECT_EQ(storage_.dim(), 2u);
  EXPECT_EQ(add(storage_, {{9, 9}}), 0u);
}

TEST_F(MultiVecStorageTest, BytesRoundTrip) {
  const Bytes vectors = storage_.vectors_to_bytes();
  const Bytes offsets = storage_.offsets_to_bytes();
  // Six floats of 4 bytes.
  ASSERT_EQ(vectors.size(), 24u);
  // 1.0f little-endian, then the entry (start 2, count 1) of slot 2.
  EXPECT_EQ(Bytes(vectors.begin(), vectors.begin() + 4), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  // Three entries of 6 bytes, so the entry of slot 2 begins at byte 12.
  ASSERT_EQ(offsets.size(), 18u);
  EXPECT_EQ(Bytes(offsets.begin() + 12, offsets.end()), (Bytes{2, 0, 0, 0, 1, 0}));

  const MultiVecStorage back = MultiVecStorage::from_bytes(vectors, offsets, 2);
  EXPECT_EQ(back.vectors(), storage_.vectors());
  EXPECT_EQ(back.offsets(), storage_.offsets());
  EXPECT_EQ(back.dim(), 2u);
  EXPECT_EQ(read_tokens(back, 0), (Tokens{{1, 2}, {3, 4}}));

  // Two empty blobs are a valid storage without slots, as long as the dimension is not zero.
  const MultiVecStorage empty = MultiVecStorage::from_bytes({}, {}, 5);
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(empty.dim(), 5u);
}

TEST_F(MultiVecStorageTest, CorruptBlobsAreRefused) {
  const Bytes vectors = storage_.vectors_to_bytes();
  const Bytes offsets = storage_.offsets_to_bytes();
  // Builds one stored entry byte by byte, lowest byte first, so the expected form does not rest on
  // the code under test.
  auto entry = [](std::uint32_t start, std::uint16_t count) {
    return Bytes{std::uint8_t(start), std::uint8_t(start >> 8), std::uint8_t(start >> 16),
                 std::uint8_t(start >> 24), std::uint8_t(count), std::uint8_t(count >> 8)};
  };
  struct Case {
    const char* name;
    Bytes vectors;
    Bytes offsets;
    std::size_t dim;
    std::string message;
  };
  // Each case gets past the checks that come before the one it targets, and the message shows
  // which check refused it. Dropping 4 of the 24 vector bytes leaves 5 whole floats, which passes
  // the alignment check but not the division by 2. The start near 2^32 would wrap to row 0 if the
  // end were summed in 32 bits.
  const Case cases[] = {
      {"truncated vectors", Bytes(vectors.begin(), vectors.end() - 1), offsets, 2,
       "Vector bytes not aligned to f32"},
      {"truncated offsets", vectors, Bytes(offsets.begin(), offsets.end() - 2), 2,
       "Offset bytes not aligned to (u32, u16)"},
      {"partial token", Bytes(vectors.begin(), vectors.end() - 4), offsets, 2,
       "Vector count 5 not divisible by dimension 2"},
      {"zero dimension", vectors, offsets, 0, "Vector count 6 not divisible by dimension 0"},
      {"entry past the end", vectors, entry(2, 2), 2,
       "Offset entry 0 (start 2, count 2) exceeds the 3 stored tokens"},
      {"start near 2^32", vectors, entry(0xFFFFFFFF, 1), 2,
       "Offset entry 0 (start 4294967295, count 1) exceeds the 3 stored tokens"},
      {"entry without tokens", {}, entry(0, 1), 2,
       "Offset entry 0 (start 0, count 1) exceeds the 0 stored tokens"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { MultiVecStorage::from_bytes(c.vectors, c.offsets, c.dim); }),
              c.message)
        << c.name;
  }
}

TEST(MultiVecStorageFuzzTest, RandomBlobsNeverReadOutOfBounds) {
  // The fixed seed makes every run try the same blobs.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    // Gives 0 to 11 whole floats, so the vector blob is never refused for alignment, only for not
    // dividing by the dimension.
    Bytes vectors(4 * (rng() % 12));
    for (auto& b : vectors) b = static_cast<std::uint8_t>(byte(rng));
    Bytes offsets(6 * (rng() % 4));
    // Small values, so that some entries are valid.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // Bytes 0 and 4 are the low bytes of start and count; with the others zero, both stay
      // between 0 and 3.
      offsets[i] = (i % 6 == 0 || i % 6 == 4) ? rng() % 4 : 0;
    }
    // One byte less breaks the multiple of 6, so refusal for misaligned offsets is exercised too.
    if (rng() % 4 == 0 && !offsets.empty()) offsets.pop_back();
    try {
      const MultiVecStorage storage = MultiVecStorage::from_bytes(vectors, offsets, 1 + rng() % 3);
      ++accepted;
      // Every view must lie inside the token list: read through the views and
      // through bounds-checked indexing, and compare.
      std::uint32_t through_views = 0, through_at = 0;
      for (std::uint32_t slot = 0; slot < storage.len(); ++slot) {
        const std::vector<TokenView> views = storage.get_tokens(slot).value();
        for (const TokenView view : views) {
          // Bit patterns are combined because random floats may be NaN, which never compares equal
          // to itself.
          for (const float v : view) through_views ^= std::bit_cast<std::uint32_t>(v);
        }
        const TokenRange range = storage.offsets()[slot];
        const std::size_t end = (std::size_t{range.start} + range.count) * storage.dim();
        for (std::size_t i = range.start * storage.dim(); i < end; ++i) {
          // at() throws std::out_of_range for a bad index; the handler below takes only
          // StoreError, so that would fail the test.
          through_at ^= std::bit_cast<std::uint32_t>(storage.vectors().at(i));
        }
      }
      EXPECT_EQ(through_views, through_at);
    } catch (const StoreError&) {
    }
  }
  // Without this the test would also pass if every blob were refused and no view were ever read.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace ruvonex::vector::muvera::storage
