/*
 * Serializes small and random row sets as column indexes, reopens the bytes and checks the queries
 * that link rows to their values. Two helpers build optional and multivalued bytes. The optional
 * tests strip the leading cardinality byte and open the inner index directly, while the others go
 * through open_column_index with a version. Expected results come from hand-worked layouts or a
 * sorted row list serving as the model, and the last tests feed malformed, truncated and
 * bit-flipped bytes.
 */
#include "scrivel/columnar/column_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "scrivel/columnar/columnar_testing.h"
#include "scrivel/columnar/u64_codecs.h"
#include "scrivel/common/panic.h"
#include "src/base/endian.h"

namespace scrivel::columnar {
namespace {

Buf optional_bytes(const Rows& rows, std::uint32_t num_rows) {
  Buf out;
  SerializableColumnIndex index{Cardinality::Optional, SerializableOptionalIndex{Iterable<std::uint32_t>::from_span(rows), num_rows}, std::nullopt};
  serialize_column_index(index, &out);
  return out;
}

// Rows with per-row value counts -> multivalued index bytes.
Buf multivalued_bytes(const std::vector<std::uint32_t>& counts, Rows* rows_with_values) {
  Rows rows;
  // One entry longer than rows: the i-th row with values owns [starts[i], starts[i + 1]). Counts
  // 0, 0, 3, 0, 0, 2, 0 give rows 2, 5 and starts 0, 3, 5.
  Rows starts = {0};
  for (std::uint32_t r = 0; r < counts.size(); ++r) {
    if (counts[r] == 0) continue;
    rows.push_back(r);
    starts.push_back(starts.back() + counts[r]);
  }
  Buf out;
  SerializableColumnIndex index{Cardinality::Multivalued,
                                SerializableOptionalIndex{Iterable<std::uint32_t>::from_span(rows), static_cast<std::uint32_t>(counts.size())},
                                Iterable<std::uint32_t>::from_span(starts)};
  serialize_column_index(index, &out);
  if (rows_with_values) *rows_with_values = rows;
  return out;
}

// The first byte is the cardinality code, which OptionalIndex does not expect, so `bytes` must not
// be empty.
OptionalIndex open_optional(const Buf& bytes) { return OptionalIndex::open(SharedBytes::from_vec(Buf(bytes.begin() + 1, bytes.end()))); }

// A block covers 65536 rows. Sparse storage costs two bytes per present row, dense storage a fixed
// 1024 groups of 10 bytes. So 5119 rows take 10238 bytes, and at 5120 both forms would cost 10240,
// which is where dense begins.
TEST(OptionalIndex, DenseFromFiveThousandOneHundredTwenty) {
  for (const std::uint32_t n : {5119u, 5120u}) {
    Rows rows(n);
    for (std::uint32_t i = 0; i < n; ++i) rows[i] = i * 3;
    const Buf bytes = optional_bytes(rows, 65536);
    // code byte, VInt 65536 (3 bytes), body, one meta, count
    const std::size_t body = bytes.size() - 1 - 3 - 4 - 2;
    EXPECT_EQ(body, n == 5119 ? 10238u : 10240u);
    const OptionalIndex index = open_optional(bytes);
    EXPECT_EQ(index.num_non_null_docs(), n);
    EXPECT_EQ(index.iter_non_null_docs(), rows);
    EXPECT_EQ(index.rank(15), 5u);
    EXPECT_EQ(index.rank_if_exists(15), 5u);
    EXPECT_EQ(index.rank_if_exists(16), std::nullopt);
  }
}

TEST(OptionalIndex, FullBlockAndGaps) {
  Rows all(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) all[i] = i;
  const Buf full = optional_bytes(all, 65536);
  // The last six bytes are the block's four-byte meta and the two-byte block count. The upper half
  // of the meta holds the number of values minus one, so that 65536 fits in 16 bits.
  EXPECT_EQ(ruvonex::base::load_le<std::uint32_t>(full.data() + full.size() - 6) >> 16, 0xFFFFu);
  // Skips the code byte, the VInt, 1023 whole groups and the last group's 8-byte bitmap to reach
  // its rank: the 1023 * 64 = 65472 rows before it.
  const std::size_t last_rank = 1 + 3 + 1023 * 10 + 8;
  EXPECT_EQ(ruvonex::base::load_le<std::uint16_t>(full.data() + last_rank), 65472u);

  const Rows two_blocks = {1, 7, 3 * 65536 + 2};
  const OptionalIndex gaps = open_optional(optional_bytes(two_blocks, 4 * 65536));
  EXPECT_EQ(gaps.rank(65536), 2u);
  EXPECT_EQ(gaps.rank(2 * 65536 + 100), 2u);
  EXPECT_EQ(gaps.rank(3 * 65536 + 3), 3u);
  EXPECT_EQ(gaps.iter_non_null_docs(), two_blocks);

  const Buf none = optional_bytes({}, 70000);
  // A VInt puts its low seven bits first and sets 0x80 on the last byte: 0x70 + (0x22 << 7) + (4
  // << 14) = 70000. The two zeros are the block count.
  EXPECT_EQ(none, (Buf{1, 0x70, 0x22, 0x84, 0, 0}));
  const OptionalIndex empty = open_optional(none);
  EXPECT_EQ(empty.rank(69999), 0u);
  EXPECT_EQ(empty.rank(70000), 0u);
  EXPECT_EQ(empty.rank_if_exists(5), std::nullopt);
  EXPECT_EQ(empty.rank_if_exists(1u << 20), std::nullopt);
}

TEST(OptionalIndex, RandomSetsAgainstModel) {
  std::mt19937 rng(5);
  // At least 150000 rows make three blocks, the last one partial. The densities give sparse blocks
  // (about 33 or 1966 rows in a whole one), dense blocks and, at 1.0, full ones.
  for (const double density : {0.0005, 0.03, 0.2, 0.9, 1.0}) {
    const std::uint32_t num_rows = 150000 + rng() % 1000;
    Rows rows;
    for (std::uint32_t r = 0; r < num_rows; ++r) {
      if (std::uniform_real_distribution<>(0, 1)(rng) < density) rows.push_back(r);
    }
    const OptionalIndex index = open_optional(optional_bytes(rows, num_rows));
    ASSERT_EQ(index.num_non_null_docs(), rows.size());
    ASSERT_EQ(index.iter_non_null_docs(), rows);
    const std::set<std::uint32_t> set(rows.begin(), rows.end());
    for (int q = 0; q < 3000; ++q) {
      // Rows up to nine past the end are queried too: they must be absent and rank as the total
      // count.
      const std::uint32_t row = rng() % (num_rows + 10);
      const auto rank = static_cast<std::uint32_t>(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
      ASSERT_EQ(index.contains(row), set.count(row) == 1) << row;
      ASSERT_EQ(index.rank(row), rank) << row;
      ASSERT_EQ(index.rank_if_exists(row), set.count(row) ? std::optional<std::uint32_t>(rank) : std::nullopt) << row;
      if (!rows.empty()) {
        const std::uint32_t k = rng() % rows.size();
        ASSERT_EQ(index.select(k), rows[k]);
      }
    }
    // docid_range_to_rowids over the whole range.
    const ColumnIndex column = ColumnIndex::optional(index);
    const RowRange all = column.docid_range_to_rowids({0, num_rows});
    EXPECT_EQ(all.start, 0u);
    EXPECT_EQ(all.end, rows.size());
  }
}

TEST(ColumnIndex, MultivaluedRowsAndSelect) {
  Rows rows_with_values;
  const Buf bytes = multivalued_bytes({0, 0, 3, 0, 0, 2, 0}, &rows_with_values);
  const ColumnIndex index = open_column_index(SharedBytes::from_vec(bytes), Version::V2);
  EXPECT_EQ(index.get_cardinality(), Cardinality::Multivalued);
  struct Case {
    std::uint32_t row;
    RowRange values;
  };
  // Rows without values give {0, 0}, not an empty range at their own offset; row 3 does so
  // although three values precede it.
  for (const Case c : {Case{0, {0, 0}}, Case{2, {0, 3}}, Case{3, {0, 0}}, Case{4, {0, 0}}, Case{5, {3, 5}}, Case{6, {0, 0}}}) {
    const RowRange got = index.value_row_ids(c.row);
    EXPECT_EQ(got.start, c.values.start) << c.row;
    EXPECT_EQ(got.end, c.values.end) << c.row;
    EXPECT_EQ(index.has_value(c.row), c.values.start < c.values.end);
  }
  Rows positions = {0, 1, 2, 3};
  // Value positions become their rows, without repeats: 0, 1 and 2 belong to row 2, and 3 to row
  // 5.
  index.select_batch_in_place(0, &positions);
  EXPECT_EQ(positions, (Rows{2, 5}));
  positions = {3, 4};
  index.select_batch_in_place(3, &positions);
  EXPECT_EQ(positions, (Rows{5}));
  positions.clear();
  index.select_batch_in_place(0, &positions);
  EXPECT_TRUE(positions.empty());
  const RowRange r = index.docid_range_to_rowids({3, 7});
  EXPECT_EQ(r.start, 3u);
  EXPECT_EQ(r.end, 5u);
  // A position before the start of the given rows is a caller error.
  positions = {0};
  EXPECT_THROW(index.select_batch_in_place(5, &positions), common::Panic);
}

TEST(ColumnIndex, VersionOneMultivaluedReadsStartsOfEveryRow) {
  // Rows 0..4 hold 0, 3, 0, 2, 1 values: start offsets of every row.
  const Rows starts = {0, 0, 3, 3, 5, 6};
  Buf bytes = {2};
  serialize_u64_based_column_values(SpanIterable<std::uint32_t>(starts), START_OFFSET_CODECS, &bytes);
  const ColumnIndex index = open_column_index(SharedBytes::from_vec(bytes), Version::V1);
  const RowRange r1 = index.value_row_ids(1);
  EXPECT_EQ(r1.start, 0u);
  EXPECT_EQ(r1.end, 3u);
  EXPECT_FALSE(index.has_value(2));
  EXPECT_TRUE(index.has_value(4));
  EXPECT_FALSE(index.has_value(5));  // past the start column
  const RowRange rows = index.docid_range_to_rowids({2, 5});
  EXPECT_EQ(rows.start, 3u);
  EXPECT_EQ(rows.end, 6u);
  Rows positions = {1, 2, 3, 5};
  // Positions 1 and 2 fall in row 1's [0, 3), 3 in row 3's [3, 5) and 5 in row 4's [5, 6); the
  // empty row 2 is stepped over.
  index.select_batch_in_place(0, &positions);
  EXPECT_EQ(positions, (Rows{1, 3, 4}));
  // Under version 2 the same bytes are no valid index.
  EXPECT_THROW(open_column_index(SharedBytes::from_vec(bytes), Version::V2), IoError);
}

TEST(ColumnIndex, OpenErrors) {
  using Case = OpenErrorCase;
  // As a row count, 0x85 is a finished VInt of 5, while 0x05 lacks the stop bit. The zero meta of
  // the sparse case announces one value, whose two bytes are absent; the 0x13FF of the dense case
  // means 5120 values, with only four body bytes present.
  const Case cases[] = {
      {{}, IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."},
      {{3}, IoErrorKind::InvalidData, "Invalid data"},
      {{1}, IoErrorKind::InvalidData, ""},
      {{1, 0x85, 0x00}, IoErrorKind::InvalidData, ""},
      {{1, 0x05, 0, 0}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {{1, 0x85, 0, 0, 1, 0}, IoErrorKind::InvalidData, ""},                  // a meta but no room for it
      {{1, 0x85, 0, 0, 0, 0, 1, 0}, IoErrorKind::InvalidData, ""},            // a sparse body missing
      {{1, 0x00, 0xA8, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0x13, 1, 0}, IoErrorKind::InvalidData, ""},  // dense block cut short
      {{1, 0, 0, 0, 0, 0x90, 0, 0}, IoErrorKind::InvalidData, ""},  // 2^32 rows
      {{2, 0, 0, 0}, IoErrorKind::InvalidData, ""},
      {{2, 9, 0, 0, 0}, IoErrorKind::InvalidData, ""},
  };
  for (const Case& c : cases) {
    expect_open_error(c, [](const Buf& bytes) {
      open_column_index(SharedBytes::from_vec(bytes), Version::V2);
    });
  }
}

// Damaged indexes either fail to open or answer every query within bounds.
TEST(ColumnIndex, DamagedBytesNeverReadOutside) {
  std::mt19937 rng(9);
  Rows sparse = {1, 5, 70000, 70001};
  Rows dense;
  for (std::uint32_t i = 0; i < 6000; ++i) dense.push_back(i * 2);
  const std::vector<Buf> goods = {optional_bytes(sparse, 140000), optional_bytes(dense, 12000),
                                  multivalued_bytes({1, 0, 2, 5, 0, 1}, nullptr)};
  for (const Buf& good : goods) {
    // Answers are discarded, since damaged bytes may still decode to different contents; an
    // exception of another type or a crash fails the test. The rows run past the row count of each
    // undamaged index.
    auto probe = [&](Buf bytes) {
      try {
        const ColumnIndex index = open_column_index(SharedBytes::from_vec(std::move(bytes)), Version::V2);
        for (std::uint32_t row = 0; row < 150000; row += 997) {
          index.has_value(row);
          index.value_row_ids(row);
          index.docid_range_to_rowids({0, row});
        }
      } catch (const IoError&) {
      } catch (const common::Panic&) {
      }
    };
    // Short prefixes cut into the header; the second loop cuts within the last 64 bytes, where an
    // optional index keeps its block metas and count.
    for (std::size_t len = 0; len < std::min<std::size_t>(good.size(), 64); ++len) probe(Buf(good.begin(), good.begin() + len));
    for (std::size_t len = good.size() - std::min<std::size_t>(good.size(), 64); len < good.size(); ++len) {
      probe(Buf(good.begin(), good.begin() + len));
    }
    for (int i = 0; i < 300; ++i) {
      Buf bytes = good;
      // Picks one bit of the whole buffer, so 19 means bit 3 of byte 2. The fresh copy keeps flips
      // from piling up.
      const std::size_t bit = rng() % (bytes.size() * 8);
      bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      probe(bytes);
    }
  }
}

}  // namespace
}  // namespace scrivel::columnar
