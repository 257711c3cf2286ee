/*
 * Tests the bit sets from single words up to stored bytes, then the query bounds that share this
 * directory. The sets are built through the mutable type, serialized, and reopened read-only, with
 * std::set as the reference for random contents. Limits get the most attention: sizes around a
 * multiple of 64, indices just past the last word, and stored forms of the wrong length. The
 * bounds tests check which callbacks run and whether a bound keeps its kind.
 */
#include "scrivel/common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "scrivel/common/bounds.h"
#include "scrivel/common/panic.h"

namespace scrivel::common {
namespace {

using ByteVec = std::vector<std::uint8_t>;

TEST(TinySet, Operations) {
  TinySet t = TinySet::empty().insert(3).insert(63).insert(0);
  EXPECT_EQ(t.len(), 3u);
  EXPECT_TRUE(t.contains(63));
  // The return value tells whether the set changed, so inserting 3 again gives false and removing
  // 10 a second time does too.
  EXPECT_FALSE(t.insert_mut(3));
  EXPECT_TRUE(t.insert_mut(10));
  EXPECT_TRUE(t.remove_mut(10));
  EXPECT_FALSE(t.remove_mut(10));
  EXPECT_EQ(std::vector<std::uint32_t>(t.begin(), t.end()), (std::vector<std::uint32_t>{0, 3, 63}));
  EXPECT_EQ(t.intersect(TinySet::range_lower(4)), TinySet::empty().insert(0).insert(3));
  EXPECT_EQ(TinySet::singleton(1).union_with(TinySet::singleton(2)).bits, 6u);
  EXPECT_EQ(TinySet::range_lower(0), TinySet::empty());
  // Number 8 is the lowest bit of the second byte, which pins the little-endian order.
  EXPECT_EQ(TinySet::singleton(8).into_bytes(), (ByteVec{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.pop_lowest(), 0u);
  EXPECT_EQ(t.pop_lowest(), 3u);
  EXPECT_EQ(t.pop_lowest(), 63u);
  EXPECT_EQ(t.pop_lowest(), std::nullopt);
}

TEST(BitSet, ConstructionAndCounting) {
  const BitSet full70 = BitSet::with_max_value_and_full(70);
  EXPECT_EQ(full70.num_tinysets(), 2u);
  // 70 numbers fill word 0 and leave 64..69 for word 1, as bits 0..5.
  EXPECT_EQ(full70.tinyset(1), TinySet::range_lower(6));
  EXPECT_EQ(full70.len(), 70u);
  // A multiple of 64 must give one full word, with neither an empty last word nor a second one.
  EXPECT_EQ(BitSet::with_max_value_and_full(64).tinyset(0).bits, ~0ull);
  EXPECT_EQ(BitSet::with_max_value_and_full(64).num_tinysets(), 1u);
  EXPECT_EQ(BitSet::with_max_value(0).num_tinysets(), 0u);

  BitSet set = BitSet::with_max_value(200);
  set.insert(5);
  // Repeating an insert and removing an absent number must both leave the count at 1.
  set.insert(5);
  set.remove(6);
  EXPECT_EQ(set.len(), 1u);
  set.insert(150);
  EXPECT_EQ(set.first_non_empty_bucket(0), 0u);
  // 150 lies in word 150 / 64 = 2, so a search from word 1 skips an empty word.
  EXPECT_EQ(set.first_non_empty_bucket(1), 2u);
  EXPECT_EQ(set.first_non_empty_bucket(3), std::nullopt);
  // 200 numbers take four words, so 256 is the first number that panics. Numbers 200..255 are
  // within the words.
  EXPECT_THROW(set.insert(256), Panic);
  EXPECT_THROW((void)set.contains(1000), Panic);
  EXPECT_THROW((void)set.tinyset(4), Panic);
}

TEST(BitSet, StoredFormAndReadOnlySet) {
  BitSet set = BitSet::with_max_value(70);
  set.insert(0);
  set.insert(65);
  ByteVec stored;
  set.serialize(stored);
  // 0x46 is max_value 70 as a u32. Number 0 sets bit 0 of the first word, and 65 sets bit 1 of the
  // second, hence the byte 2.
  EXPECT_EQ(stored, (ByteVec{0x46, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  const ReadOnlyBitSet read = ReadOnlyBitSet::open(SharedBytes::from_vec(stored));
  EXPECT_EQ(read.max_value(), 70u);
  EXPECT_EQ(read.len(), 2u);
  EXPECT_EQ(read.iter(), (std::vector<std::uint32_t>{0, 65}));
  EXPECT_TRUE(read.contains(65));
  EXPECT_FALSE(read.contains(64));
  EXPECT_THROW((void)read.contains(128), Panic);
}

TEST(BitSet, RandomSetsAgreeWithStdSet) {
  std::mt19937 rng(4);
  for (const std::uint32_t max_value : {1u, 63u, 64u, 65u, 1000u}) {
    BitSet a = BitSet::with_max_value(max_value);
    // b starts full and only loses numbers while a starts empty and only gains them, so both
    // constructors and both updates are compared with the reference sets.
    BitSet b = BitSet::with_max_value_and_full(max_value);
    std::set<std::uint32_t> ref_a, ref_b;
    for (std::uint32_t n = 0; n < max_value; ++n) ref_b.insert(n);
    for (int i = 0; i < 500; ++i) {
      // The modulo keeps n below max_value, because the read-only iteration would leave out
      // anything above it.
      const std::uint32_t n = rng() % max_value;
      if (rng() % 2) {
        a.insert(n), ref_a.insert(n);
      } else {
        b.remove(n), ref_b.erase(n);
      }
    }
    ByteVec stored_a, stored_b;
    a.serialize(stored_a);
    b.serialize(stored_b);
    const auto read_a = ReadOnlyBitSet::open(SharedBytes::from_vec(stored_a));
    const auto read_b = ReadOnlyBitSet::open(SharedBytes::from_vec(stored_b));
    EXPECT_EQ(read_a.iter(), std::vector<std::uint32_t>(ref_a.begin(), ref_a.end()));
    std::vector<std::uint32_t> both;
    for (const std::uint32_t n : ref_a) {
      if (ref_b.count(n)) both.push_back(n);
    }
    EXPECT_EQ(intersect_bitsets(read_a, read_b).iter(), both);
    // This changes a in place, so it comes after a was serialized and compared. The length check
    // shows that the count was recomputed from the words.
    a.intersect_update(read_b);
    EXPECT_EQ(a.len(), both.size());
  }
  const auto small = ReadOnlyBitSet::open(SharedBytes::from_vec({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Twenty bytes are a 4-byte header and two words. A max_value of 0 needs no words, but open
  // accepts surplus ones, so the sets differ in word count and the intersection panics.
  const auto large = ReadOnlyBitSet::open(SharedBytes::from_vec(ByteVec(20, 0)));
  EXPECT_THROW(intersect_bitsets(small, large), Panic);
}

TEST(BitSet, DamagedStoredFormsAreRefused) {
  // In order: no header, a short header, three bytes where whole words are expected, and a
  // max_value of 65 (0x41) that needs two words but has one.
  const ByteVec damaged[] = {{}, {1, 0, 0}, {1, 0, 0, 0, 1, 2, 3}, {0x41, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}};
  for (const ByteVec& bytes : damaged) {
    try {
      ReadOnlyBitSet::open(SharedBytes::from_vec(bytes));
      // Reached only when open accepts the bytes, which is the failure this test looks for.
      ADD_FAILURE() << bytes.size() << " bytes";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidData);
    }
  }
}

TEST(BoundsRange, MappingAndTransforming) {
  const BoundsRange<int> range{Bound<int>::excluded(3), Bound<int>::unbounded()};
  // The callback changes the value type from int to string. It is not called for the open upper
  // bound, which has no value to map.
  const auto mapped = range.map_bound([](int v) { return std::to_string(v * 2); });
  EXPECT_EQ(mapped.lower_bound, Bound<std::string>::excluded("6"));
  EXPECT_TRUE(mapped.upper_bound.is_unbounded());
  EXPECT_FALSE(range.is_unbounded());
  EXPECT_TRUE((BoundsRange<int>{}.is_unbounded()));

  // An excluded decimal bound becomes an included integer bound.
  const BoundsRange<double> decimal{Bound<double>::excluded(2.5), Bound<double>::included(7.0)};
  // The lower callback replaces the whole bound: 2.5 is cut to 2 and raised to 3, and excluded
  // becomes included. The upper one returns only a value, so 7 keeps the included kind it had.
  const auto integer = decimal.transform_inner(
      [](double v) { return TransformBound<long>::NewBound(Bound<long>::included(static_cast<long>(v) + 1)); },
      [](double v) { return TransformBound<long>::Existing(static_cast<long>(v)); });
  EXPECT_EQ(integer.lower_bound, Bound<long>::included(3));
  EXPECT_EQ(integer.upper_bound, Bound<long>::included(7));

  const BoundsRange<int> upper_only{Bound<int>::unbounded(), Bound<int>::included(5)};
  // With no lower bound, the upper bound's value is returned.
  EXPECT_EQ(*upper_only.get_inner(), 5);
  EXPECT_EQ(BoundsRange<int>{}.get_inner(), nullptr);
  int calls = 0;
  // The explicit int return type is needed because a body that only throws would be deduced as
  // void, which a bound cannot hold. The lower bound is mapped first, so its exception ends the
  // call after one invocation.
  EXPECT_THROW(range.map_bound([&](int) -> int {
    ++calls;
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace scrivel::common
