/*
 * Checks the integer column codecs from four sides: exact bytes and size estimates, the division
 * and line-fitting helpers, full round trips, and rejection of malformed input. Most tests take
 * the same path: values go through serialize_u64_based_column_values into a byte buffer, and
 * load_u64_based_column_values reopens that buffer as a column to be queried. One generator,
 * sequences(), feeds both the round-trip test and the damage test, with fixed seeds so that a
 * failure repeats. Typed views are tested last, since they rest on order-preserving u64 codes
 * stored by the same codecs.
 */
#include "scrivel/columnar/u64_codecs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scrivel/columnar/columnar_testing.h"

namespace scrivel::columnar {
namespace {

// Serializes with the given codec candidates and returns the bytes. T may be narrower than 64
// bits, as the u32 offsets below show. An IoError escapes from here when no candidate can encode
// the values.
template <typename T = std::uint64_t>
Buf serialize(const std::vector<T>& values, std::span<const CodecType> codecs = COLUMN_VALUE_CODECS) {
  Buf out;
  serialize_u64_based_column_values(SpanIterable<T>(values), codecs, &out);
  return out;
}

TEST(U64Codecs, GoldenRanges) {
  // After the codec byte come four VInts whose last byte has the high bit set: minimum 0, GCD 1,
  // scaled amplitude 0 and row count 0. An empty column stores GCD 1 because the loader refuses 0.
  EXPECT_EQ(serialize(std::vector<std::uint64_t>{}), (Buf{0x00, 0x80, 0x81, 0x80, 0x80}));
  // Minimum 5, GCD 2, amplitude (9 - 5) / 2 = 2 and 3 rows. The scaled values 0, 1, 2 take 2 bits
  // each, lowest bits first: 0 + (1 << 2) + (2 << 4) = 0x24.
  EXPECT_EQ(serialize(std::vector<std::uint64_t>{5, 7, 9}), (Buf{0x00, 0x85, 0x82, 0x82, 0x83, 0x24}));

  std::vector<std::uint32_t> offsets(1024);
  for (std::uint32_t i = 0; i < 1024; ++i) offsets[i] = i;
  const Buf linear = serialize(offsets, START_OFFSET_CODECS);
  EXPECT_EQ(linear.size(), 13u + 1);  // codec byte + estimate
  EXPECT_EQ(linear[0], static_cast<std::uint8_t>(CodecType::Linear));
  const CodecType only_bitpacked[] = {CodecType::Bitpacked};
  // The stats take 1 + 1 + 2 + 2 = 6 bytes, as 1023 and 1024 need two VInt bytes each. 1024 values
  // of 10 bits add 1280, giving 1286.
  EXPECT_EQ(serialize(offsets, only_bitpacked).size(), 1286u + 1);  // codec byte + estimate
  const auto col = load_u64_based_column_values<std::uint32_t>(SharedBytes::from_vec(linear));
  for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(col->get_val(i), i);
}

TEST(U64Codecs, StatsAndEstimates) {
  StatsCollector empty;
  // The fields are GCD, minimum, maximum and row count. With no values the collector must still
  // give a usable GCD of 1.
  EXPECT_EQ(empty.stats(), (ColumnStats{1, 0, 0, 0}));
  EXPECT_EQ(BitpackedCodecEstimator().estimate(empty.stats()), 4u);
  BlockwiseLinearEstimator blockwise;
  blockwise.finalize();
  // Four bytes of stats plus the 4-byte metadata length, which is written even when there are no
  // blocks.
  EXPECT_EQ(blockwise.estimate(empty.stats()), 8u);
  EXPECT_EQ(LinearCodecEstimator().estimate(empty.stats()), std::nullopt);

  StatsCollector thousands;
  for (std::uint64_t v : {1000, 3000, 6000}) thousands.collect(v);
  // The GCD is taken over distances from a value, not over the values alone: 2000 and 5000 from
  // the first one give 1000. The minimum is subtracted before dividing, so 1000, 3000, 6000 become
  // 0, 2, 5.
  EXPECT_EQ(thousands.stats(), (ColumnStats{1000, 1000, 6000, 3}));

  // A column of 511 values never uses the linear codec; one of 512 can.
  for (const std::size_t n : {511u, 512u}) {
    LinearCodecEstimator linear;
    for (std::size_t i = 0; i < n; ++i) linear.collect(i * 3);
    linear.finalize();
    EXPECT_EQ(linear.estimate(ColumnStats{3, 0, (n - 1) * 3, static_cast<std::uint32_t>(n)}).has_value(), n == 512);
  }
}

TEST(U64Codecs, DividerIsExact) {
  std::mt19937_64 rng(7);
  // The divisors cover 1, a power of two, small odd numbers, and values above 2^63 where the
  // quotient can only be 0 or 1. These are the places where replacing a division by other
  // arithmetic most easily goes off by one.
  for (const std::uint64_t d : {1ull, 2ull, 3ull, 7ull, 1000ull, 1ull << 40, (1ull << 63) + 1, ~0ull, 0xFFFFFFFFull}) {
    const DividerU64 divider(d);
    for (int i = 0; i < 2000; ++i) {
      // Half of the dividends span all 64 bits and half stay below 100000, so that small quotients
      // and remainders are met as well.
      const std::uint64_t n = i < 1000 ? rng() : rng() % 100000;
      ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
    }
    // The largest dividend and the two sides of the first quotient step, d - 1 and d, are tested
    // explicitly because random draws would hardly ever hit them.
    ASSERT_EQ(divider.divide(~0ull), ~0ull / d);
    ASSERT_EQ(divider.divide(d), 1u);
    ASSERT_EQ(divider.divide(d - 1), 0u);
  }
}

TEST(U64Codecs, LineTraining) {
  const std::vector<std::uint64_t> single = {42};
  // One point has no slope, and the expected intercept is 0 rather than 42, so the value itself is
  // left as the residual.
  EXPECT_EQ(Line::train(single), (Line{0, 0}));
  // Falling: the slope's top bit is set and no residual is negative.
  std::vector<std::uint64_t> falling;
  // The loop ends when v reaches 0. A condition of v >= 0 would never fail for an unsigned v.
  for (std::uint64_t v = 1000; v >= 10; v -= 10) falling.push_back(v);
  const Line down = Line::train(falling);
  EXPECT_NE(down.slope >> 63, 0u);
  for (std::size_t i = 0; i < falling.size(); ++i) {
    // The subtraction is unsigned, so a line lying above a value would wrap to a number near 2^64
    // and fail this bound.
    EXPECT_LT(falling[i] - down.eval(static_cast<std::uint32_t>(i)), 1000u);
  }
  // A jump of 2^32 or more gives a flat line.
  const std::vector<std::uint64_t> jump = {5, 7, 5 + (1ull << 32)};
  EXPECT_EQ(Line::train(jump).slope, 0u);
}

// Sequences that exercise every codec path.
std::vector<std::pair<std::string, std::vector<std::uint64_t>>> sequences() {
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> out;
  std::mt19937_64 rng(11);
  // Calls f once per row in increasing order. Generators that draw from rng share its state, so
  // adding or reordering a sequence changes the random data of those after it.
  auto gen = [&](const std::string& name, std::size_t n, auto f) {
    std::vector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
    out.emplace_back(name, std::move(v));
  };
  // 511, 512 and 513 surround the row count from which the linear codec may be used. 0, 1 and 2
  // cover columns too short for a meaningful line.
  for (const std::size_t n : {0u, 1u, 2u, 511u, 512u, 513u, 1500u}) {
    const std::string s = std::to_string(n);
    gen("flat" + s, n, [](std::size_t) { return 77ull; });
    gen("gcd" + s, n, [&](std::size_t) { return 1000 + (rng() % 50) * 1000; });
    gen("rising" + s, n, [](std::size_t i) { return 3 * i + 10; });
    // The (i % 3) term makes the steps uneven, so the values are near a falling line without lying
    // on it. The last row still holds at least 10, so nothing wraps.
    gen("falling" + s, n, [n](std::size_t i) { return 10 * (n - i) + (i % 3); });
    gen("random" + s, n, [&](std::size_t) { return rng(); });
    gen("small_noise" + s, n, [&](std::size_t i) { return (1ull << 40) + 1000 * i + rng() % 16; });
    // Alternating 0 and 2^64 - 1 needs the full 64-bit width, where shifts and masks by the width
    // are at risk.
    gen("extremes" + s, n, [](std::size_t i) { return i % 2 ? ~0ull : 0ull; });
    // Starts at the largest u64 and falls by 5 per row, so sums near the top of the range may wrap
    // while the values do not.
    gen("high" + s, n, [&](std::size_t i) { return ~0ull - 5 * i; });
  }
  return out;
}

TEST(U64Codecs, RoundTripEveryCodec) {
  // Single-codec lists force that codec. The pairs let the serializer choose, and the result has
  // to read back the same whichever it picks.
  const std::vector<std::vector<CodecType>> codec_lists = {
      {CodecType::Bitpacked}, {CodecType::Linear}, {CodecType::BlockwiseLinear},
      {CodecType::Bitpacked, CodecType::BlockwiseLinear}, {CodecType::Bitpacked, CodecType::Linear}};
  std::mt19937_64 rng(3);
  for (const auto& [name, values] : sequences()) {
    for (const auto& codecs : codec_lists) {
      Buf bytes;
      try {
        serialize_u64_based_column_values(SpanIterable<std::uint64_t>(values), codecs, &bytes);
      } catch (const IoError& e) {
        // Only the linear codec alone can have no estimate.
        ASSERT_EQ(codecs, std::vector<CodecType>{CodecType::Linear}) << name;
        // Linear gives no estimate below 512 rows. With Bitpacked or BlockwiseLinear in the list
        // there is something to choose at every length, so an error there is a failure.
        ASSERT_LT(values.size(), 512u) << name;
        EXPECT_EQ(e.message(), "No available applicable codec.");
        continue;
      }
      const auto col = load_u64_based_column_values<std::uint64_t>(SharedBytes::from_vec(bytes));
      ASSERT_EQ(col->num_vals(), values.size()) << name;
      for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(col->get_val(i), values[i]) << name << " row " << i;
      // Bounds below are drawn with rng() % values.size(), which needs at least one row.
      if (values.empty()) continue;
      EXPECT_EQ(col->min_value(), *std::min_element(values.begin(), values.end())) << name;
      EXPECT_EQ(col->max_value(), *std::max_element(values.begin(), values.end())) << name;
      // Value-range search against a scan, over random bounds and row ranges.
      for (int q = 0; q < 5; ++q) {
        // Bounds come from stored values, so they often fall exactly on a row and test
        // inclusiveness. lo may exceed hi, and then the scan and the column must both return
        // nothing.
        std::uint64_t lo = values[rng() % values.size()];
        std::uint64_t hi = values[rng() % values.size()];
        if (q == 4) std::swap(lo, hi);
        const auto n = static_cast<std::uint32_t>(values.size());
        const std::uint32_t a = static_cast<std::uint32_t>(rng() % n);
        // b is exclusive and lies in a..n. The + 1 allows the range to end at the last row, and b
        // == a gives an empty range.
        const std::uint32_t b = a + static_cast<std::uint32_t>(rng() % (n - a + 1));
        std::vector<std::uint32_t> got;
        col->get_row_ids_for_value_range({lo, hi}, {a, b}, &got);
        std::vector<std::uint32_t> want;
        for (std::uint32_t r = a; r < b; ++r) {
          if (values[r] >= lo && values[r] <= hi) want.push_back(r);
        }
        ASSERT_EQ(got, want) << name << " [" << lo << ", " << hi << "] rows " << a << ".." << b;
      }
    }
  }
}

TEST(U64Codecs, BitpackedRangeSearchEdges) {
  const auto col = load_u64_based_column_values<std::uint64_t>(
      SharedBytes::from_vec(serialize(std::vector<std::uint64_t>{10, 12, 14, 16})));
  struct Case {
    std::uint64_t lo, hi;
    std::vector<std::uint32_t> rows;
  };
  // Values are stored as (v - 10) / 2, so bounds must be rounded inwards. For 11..14 the lower
  // bound becomes 1 and the upper 2, giving rows 1 and 2. For 13..13 they become 2 and 1, an empty
  // range. Bounds outside 10..16 must clamp or match nothing rather than wrap on subtraction.
  const Case cases[] = {{11, 14, {1, 2}}, {15, 10, {}}, {0, 9, {}}, {17, 100, {}}, {0, ~0ull, {0, 1, 2, 3}}, {13, 13, {}}};
  for (const Case& c : cases) {
    // The leftover 99 shows that the search replaces the output vector instead of appending to it.
    std::vector<std::uint32_t> got = {99};
    col->get_row_ids_for_value_range({c.lo, c.hi}, {0, 4}, &got);
    EXPECT_EQ(got, c.rows) << c.lo << ".." << c.hi;
  }
}

TEST(U64Codecs, ReadErrors) {
  using Case = OpenErrorCase;
  // Each input is a codec byte, then minimum, GCD, amplitude and row count, then the codec's own
  // part. In the last one the row count is the five bytes 0, 0, 0, 0, 0x88, which is 8 << 28 =
  // 2^31 rows, so a small input claims a huge column.
  const Case cases[] = {
      {{}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{3, 0x80, 0x81, 0x80, 0x80}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{0, 0x80, 0x80, 0x80, 0x80}, IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {{0, 0x80, 0x81}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 60}, IoErrorKind::InvalidData, ""},   // width 60
      {{0, 0x80, 0x81, 0x83, 0x84}, IoErrorKind::InvalidData, ""},                   // 4 rows, no data
      {{2, 0x80, 0x81, 0x80, 0x81, 0, 0, 0}, IoErrorKind::InvalidData, ""},          // no metadata length
      {{2, 0x80, 0x81, 0x80, 0x81, 9, 0, 0, 0}, IoErrorKind::InvalidData, ""},       // length beyond the bytes
      {{2, 0x80, 0x81, 0x80, 0, 0, 0, 0, 0x88, 0x80, 0x80, 0x80, 0x80, 4, 0, 0, 0}, IoErrorKind::InvalidData, ""},  // 2^31 rows, 4 metadata bytes
  };
  for (const Case& c : cases) {
    // The callback only loads, so the error has to come from opening the column and not from a
    // later read.
    expect_open_error(c, [](const Buf& bytes) {
      load_u64_based_column_values<std::uint64_t>(SharedBytes::from_vec(bytes));
    });
  }
}

// Every truncation and single-bit flip either fails to load with an I/O
// error or loads a column whose rows all read inside the bytes.
TEST(U64Codecs, DamagedBytesNeverReadOutside) {
  for (const auto& [name, values] : sequences()) {
    // Each truncation is loaded and read in full, so the work grows with the square of the length.
    // This leaves out the 1500-row sequences.
    if (values.size() > 600) continue;
    // Linear alone is absent because it throws for short sequences, and the serialize call below
    // stands outside the try block.
    for (const auto& codecs : {std::vector<CodecType>{CodecType::Bitpacked}, std::vector<CodecType>{CodecType::BlockwiseLinear}}) {
      const Buf good = serialize(values, codecs);
      auto probe = [&](Buf bytes) {
        try {
          const auto col = load_u64_based_column_values<std::uint64_t>(SharedBytes::from_vec(std::move(bytes)));
          std::uint64_t sink = 0;
          // The row count comes from the damaged header, and each row it claims is read. The sum
          // is not compared, since a flipped data bit can give a valid column with other values.
          for (std::uint32_t i = 0; i < col->num_vals(); ++i) sink += col->get_val(i);
          (void)sink;
        } catch (const IoError&) {
        }
      };
      for (std::size_t len = 0; len < good.size(); ++len) probe(Buf(good.begin(), good.begin() + len));
      // Flips cover at most the first 400 bits, which is 50 bytes. That includes the codec byte
      // and the stats. Bit 13, for example, is mask 0x20 of byte 1.
      for (std::size_t bit = 0; bit < std::min<std::size_t>(good.size() * 8, 400); ++bit) {
        Buf bytes = good;
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        probe(bytes);
      }
    }
  }
}

TEST(TypedViews, OrderPreservingCodes) {
  using I = MonotonicallyMappableToU64<std::int64_t>;
  using F = MonotonicallyMappableToU64<double>;
  // Signed integers are coded by flipping the sign bit, so INT64_MIN maps to 0 and unsigned
  // comparison gives signed order.
  EXPECT_EQ(I::to_u64(-1), (1ull << 63) - 1);
  EXPECT_EQ(I::to_u64(0), 1ull << 63);
  EXPECT_EQ(I::to_u64(INT64_MIN), 0u);
  EXPECT_EQ(I::to_u64(INT64_MAX), ~0ull);
  EXPECT_EQ(F::to_u64(0.0), 1ull << 63);
  // Non-negative doubles get the top bit set and negative ones have all bits inverted. That puts
  // -0.0 one code below 0.0, although the two compare equal as doubles.
  EXPECT_EQ(F::to_u64(-0.0), (1ull << 63) - 1);
  EXPECT_EQ(F::to_u64(1.0), std::bit_cast<std::uint64_t>(1.0) | 1ull << 63);
  EXPECT_EQ(F::to_u64(-1.0), ~std::bit_cast<std::uint64_t>(-1.0));

  const auto empty_bytes = [] { return SharedBytes::from_vec(serialize(std::vector<std::uint64_t>{})); };
  // An empty column stores minimum and maximum as code 0, and each type decodes that in its own
  // way: INT64_MIN, false, or for double the all-ones pattern, which is a NaN.
  EXPECT_EQ(load_u64_based_column_values<std::int64_t>(empty_bytes())->min_value(), INT64_MIN);
  EXPECT_FALSE(load_u64_based_column_values<bool>(empty_bytes())->max_value());
  EXPECT_TRUE(std::isnan(load_u64_based_column_values<double>(empty_bytes())->min_value()));
  EXPECT_EQ(load_u64_based_column_values<common::DateTime>(empty_bytes())->min_value().into_timestamp_nanos(), INT64_MIN);

  std::vector<std::uint64_t> floats;
  for (const double d : {-2.5, 0.0, 3.0}) floats.push_back(F::to_u64(d));
  const auto fcol = load_u64_based_column_values<double>(SharedBytes::from_vec(serialize(floats)));
  std::vector<std::uint32_t> rows;
  // rows is reused by the searches that follow, so each expectation also relies on the previous
  // result being replaced.
  fcol->get_row_ids_for_value_range({-3.0, 0.0}, {0, 3}, &rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1}));

  const auto bcol = load_u64_based_column_values<bool>(SharedBytes::from_vec(serialize(std::vector<std::uint64_t>{1, 0, 1})));
  EXPECT_FALSE(bcol->min_value());
  EXPECT_TRUE(bcol->max_value());
  bcol->get_row_ids_for_value_range({true, true}, {0, 3}, &rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 2}));
  bcol->get_row_ids_for_value_range({true, false}, {0, 3}, &rows);
  EXPECT_TRUE(rows.empty());

  std::vector<std::uint64_t> six = {5, 1, 9, 200, 3, 77};
  const auto col = load_u64_based_column_values<std::uint64_t>(SharedBytes::from_vec(serialize(six)));
  const std::vector<std::uint32_t> idx = {5, 4, 3, 2, 1, 0};
  std::vector<std::uint64_t> got(6);
  col->get_vals(idx, got);
  EXPECT_EQ(got, (std::vector<std::uint64_t>{77, 3, 200, 9, 1, 5}));
  std::vector<std::optional<std::uint64_t>> opt(6);
  col->get_vals_opt(idx, opt);
  EXPECT_EQ(opt[0], 77u);
  EXPECT_EQ(opt[5], 5u);
  std::vector<std::uint64_t> range(3);
  // The length of the output gives the number of rows: three slots from row 2 read rows 2, 3 and
  // 4.
  col->get_range(2, range);
  EXPECT_EQ(range, (std::vector<std::uint64_t>{9, 200, 3}));

  // Coercion: 2^53 + 1 reads as the nearest double, a fractional bound
  // admits the integer on its zero side.
  std::vector<std::uint64_t> ints = {I::to_u64((1ll << 53) + 1), I::to_u64(1), I::to_u64(2)};
  const auto as_f64 = map_shared<MapI64ToF64>(load_u64_based_column_values<std::int64_t>(SharedBytes::from_vec(serialize(ints))));
  EXPECT_EQ(as_f64->get_val(0), 9007199254740992.0);
  // 1.5 is cut to 1 and the search runs over the integers 1..2, so row 1 is returned although 1.0
  // is below 1.5.
  as_f64->get_row_ids_for_value_range({1.5, 2.0}, {0, 3}, &rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{1, 2}));

  auto it = col->iter();
  std::vector<std::uint64_t> iterated;
  while (auto v = it.next()) iterated.push_back(*v);
  EXPECT_EQ(iterated, six);
}

}  // namespace
}  // namespace scrivel::columnar
