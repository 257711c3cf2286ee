/*
 * Checks hand-computed ranges for small inputs, then writes columns and reads them back by row, by
 * value range and as codes. Random range queries are compared with a plain scan of the input.
 * Damaged bytes may end in an IoError or in readable rows, but in nothing else.
 */
#include "scrivel/columnar/compact_space.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "scrivel/columnar/columnar_testing.h"

namespace scrivel::columnar {
namespace {

// Holds a pointer, so the vector must outlive the source. for_each can run repeatedly, as
// serialization passes over the values twice.
struct U128Source {
  const std::vector<u128>* values;
  template <typename F>
  void for_each(F&& visit) const {
    for (const u128 v : *values) visit(v);
  }
};

Buf serialize(const std::vector<u128>& values) {
  Buf out;
  serialize_u128_column_values(U128Source{&values}, &out);
  return out;
}

std::vector<std::pair<u128, u128>> ranges_of(const CompactSpace& space) {
  std::vector<std::pair<u128, u128>> out;
  for (const RangeMapping& r : space.ranges()) out.emplace_back(r.start, r.end);
  return out;
}

TEST(CompactSpace, Examples) {
  // No value: one range 0..0, amplitude 1, one bit per value.
  const CompactSpaceDecompressor empty = open_u128_column_values(SharedBytes::from_vec(serialize({})));
  EXPECT_EQ(empty.params().num_bits, 1u);
  EXPECT_EQ(ranges_of(empty.params().compact_space), (std::vector<std::pair<u128, u128>>{{0, 0}}));
  EXPECT_EQ(empty.min_value(), 0u);

  // {10, 12}: the one-value gap is no blank.
  const CompactSpace ten = get_compact_space({10, 12}, 2);
  EXPECT_EQ(ranges_of(ten), (std::vector<std::pair<u128, u128>>{{10, 12}}));
  EXPECT_EQ(ten.u128_to_compact(10).value, 1u);
  EXPECT_EQ(ten.u128_to_compact(12).value, 3u);
  // The highest code is 3, hence 2 bits.
  EXPECT_EQ(train_compact_space({10, 12}, 2).num_bits, 2u);

  // {0, 1000}: the blank pays with 5 values, not with 4.
  const CompactSpace five = get_compact_space({0, 1000}, 5);
  EXPECT_EQ(ranges_of(five), (std::vector<std::pair<u128, u128>>{{0, 0}, {1000, 1000}}));
  EXPECT_EQ(five.u128_to_compact(1000).value, 2u);
  const CompactSpace four = get_compact_space({0, 1000}, 4);
  EXPECT_EQ(ranges_of(four), (std::vector<std::pair<u128, u128>>{{0, 1000}}));
  // With the gap kept, 1000 has code 1001, which needs 10 bits.
  EXPECT_EQ(train_compact_space({0, 1000}, 4).num_bits, 10u);

  // {0, max}: the middle blank is cut whatever it costs.
  const CompactSpace ends = get_compact_space({0, U128_MAX}, 2);
  // The full span needs more than 32 bits, so the cost check does not apply.
  EXPECT_EQ(ranges_of(ends), (std::vector<std::pair<u128, u128>>{{0, 0}, {U128_MAX, U128_MAX}}));
  EXPECT_EQ(ends.u128_to_compact(U128_MAX).value, 2u);
  EXPECT_EQ(ends.compact_to_u128(2), U128_MAX);

  // Misses report the index of the next range.
  const CompactHit miss = five.u128_to_compact(500);
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.value, 1u);
}

TEST(CompactSpace, RangeQueries) {
  // Seven values save too little to pay for blanks: cutting all three gaps would go from 11 to 3
  // bits and save 56 bits, against a cost of 108. The space is therefore one range 0..2000, and
  // the query 100..200 becomes codes 101..201, which no row holds.
  const std::vector<u128> values = {0, 1000, 1000, 5, 2000, 0, 1002};
  const CompactSpaceDecompressor column = open_u128_column_values(SharedBytes::from_vec(serialize(values)));
  struct Case {
    u128 lo, hi;
    Rows rows;
  };
  const Case cases[] = {
      {0, 0, {0, 5}},        {1, 4, {}},            {1, 999, {3}},       {100, 200, {}},  // both in one blank
      {100, 1001, {1, 2}},   {1001, 1001, {}},      {1003, U128_MAX, {4}}, {2000, 1000, {}},
      {0, U128_MAX, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    // A new vector for each case, since the reversed query 2000..1000 leaves it untouched.
    Rows rows;
    column.get_row_ids_for_value_range({c.lo, c.hi}, {0, 7}, &rows);
    EXPECT_EQ(rows, c.rows) << static_cast<std::uint64_t>(c.lo) << ".." << static_cast<std::uint64_t>(c.hi);
  }
}

// Values cluster within 5000 of one to four random bases, and the random shift varies how large a
// base is, so dense stretches and huge gaps both occur. The fixed seed makes a failure repeatable.
TEST(CompactSpace, RandomRoundTrips) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 40; ++round) {
    std::vector<u128> pool;
    const int networks = 1 + round % 4;
    for (int n = 0; n < networks; ++n) {
      const u128 base = (static_cast<u128>(rng()) << 64 | rng()) >> (rng() % 100);
      for (int i = 0; i < 20; ++i) pool.push_back(base + rng() % 5000);
    }
    std::vector<u128> values(static_cast<std::size_t>(rng() % 300));
    for (u128& v : values) v = pool[rng() % pool.size()];
    const CompactSpaceDecompressor column = open_u128_column_values(SharedBytes::from_vec(serialize(values)));
    ASSERT_EQ(column.num_vals(), values.size());
    ASSERT_LE(column.params().num_bits, 32u);
    for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_TRUE(column.get_val(i) == values[i]);
    for (int q = 0; q < 20 && !values.empty(); ++q) {
      // Bounds up to 2 beyond the drawn values can fall on absent values or just outside a range.
      u128 lo = pool[rng() % pool.size()] - rng() % 3;
      u128 hi = pool[rng() % pool.size()] + rng() % 3;
      Rows got;
      column.get_row_ids_for_value_range({lo, hi}, {0, static_cast<std::uint32_t>(values.size())}, &got);
      Rows want;
      for (std::uint32_t i = 0; i < values.size(); ++i) {
        if (values[i] >= lo && values[i] <= hi) want.push_back(i);
      }
      if (lo > hi) continue;  // the output is left as it was
      ASSERT_EQ(got, want);
    }
  }
}

TEST(CompactSpace, HeaderAndFooterErrors) {
  const Buf good = serialize({1, 2, 3000});
  using Case = OpenErrorCase;
  Buf bad_codec = good;
  // The count 3 takes one VInt byte, so the codec byte is at index 1.
  bad_codec[1] = 7;
  ASSERT_GE(good.size(), 8u);
  const std::size_t footer_len_at = good.size() - 4;
  Buf short_footer = good;
  // The length is little-endian and the footer is shorter than 256 bytes, so this byte alone
  // carries it. 7 is too short for the reserved u64, and the 0xFF below exceeds the bytes present.
  short_footer.at(footer_len_at) = 7;
  Buf long_footer = good;
  long_footer.at(footer_len_at) = 0xFF;
  const Case cases[] = {
      {{}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {{0x83}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {bad_codec, IoErrorKind::InvalidData, "Unknown code `7.`"},
      {short_footer, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {long_footer, IoErrorKind::InvalidData, ""},
      {{0x83, 1, 0, 0}, IoErrorKind::InvalidData, ""},
  };
  for (const Case& c : cases) {
    expect_open_error(c, [](const Buf& bytes) {
      open_u128_column_values(SharedBytes::from_vec(bytes));
    });
  }
  std::mt19937 rng(1);
  // Each prefix of the column is tried once as it is and 30 times with one random bit flipped.
  for (std::size_t len = 0; len <= good.size(); ++len) {
    for (int flip = -1; flip < 30; ++flip) {
      Buf bytes(good.begin(), good.begin() + len);
      if (flip >= 0 && !bytes.empty()) {
        const std::size_t bit = rng() % (bytes.size() * 8);
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      }
      // Opening may succeed on damaged bytes, and then each row must be readable. An exception
      // other than IoError fails the test.
      try {
        const CompactSpaceDecompressor column = open_u128_column_values(SharedBytes::from_vec(bytes));
        for (std::uint32_t i = 0; i < column.num_vals(); ++i) column.get_val(i);
      } catch (const IoError&) {
      }
    }
  }
}

TEST(CompactSpace, U64AccessorReadsCodes) {
  // Five values pay for the blank, so 0 has code 1 and 1000 has code 2.
  const std::vector<u128> values = {1000, 0, 1000, 0, 0};
  const CompactSpaceU64Accessor codes(open_u128_column_values(SharedBytes::from_vec(serialize(values))));
  EXPECT_EQ(codes.get_val(0), 2u);
  EXPECT_EQ(codes.get_val(1), 1u);
  EXPECT_EQ(codes.min_value(), 1u);
  EXPECT_EQ(codes.max_value(), 2u);
  Rows rows;
  codes.get_row_ids_for_value_range({0, 1}, {0, 5}, &rows);
  EXPECT_EQ(rows, (Rows{1, 3, 4}));
  // The bound 2^40 is capped at the amplitude 2, and the rows of the previous query are replaced.
  codes.get_row_ids_for_value_range({2, 1ull << 40}, {0, 5}, &rows);
  EXPECT_EQ(rows, (Rows{0, 2}));
}

}  // namespace
}  // namespace scrivel::columnar
