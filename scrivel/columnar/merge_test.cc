/*
 * Builds small segments in memory, merges them and checks what can be read back. segment() turns a
 * filled writer into a reader, merge() runs merge_columnar into a buffer and reopens the result,
 * and shuffled() with alive() derives a row order from lists of deleted rows. The index tests call
 * merge_column_index directly, without writing a merged file, and look at cardinality, non-null
 * rows and start offsets. The last test merges random segments and compares each surviving row
 * with plain vectors filled alongside the writers.
 */
#include "scrivel/columnar/merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scrivel/columnar/column.h"
#include "scrivel/columnar/columnar_writer.h"
#include "scrivel/columnar/columnar_testing.h"
#include "src/base/bytes.h"

namespace scrivel::columnar {
namespace {

using ReaderPtr = std::shared_ptr<const ColumnarReader>;
using Required = std::vector<std::pair<std::string, ColumnType>>;

using ruvonex::base::bytes_of;

// num_docs may be larger than the number of rows recorded; the extra rows have no value. The
// writer's records must survive the call, because DictionaryMerges passes the same writers here
// twice and expects the same terms both times.
ReaderPtr segment(ColumnarWriter& writer, std::uint32_t num_docs) {
  Buf out;
  common::VecWriter sink(&out);
  writer.serialize(num_docs, &sink);
  return std::make_shared<const ColumnarReader>(ColumnarReader::open(common::FileSlice::from_vec(std::move(out))));
}

// Takes the order before the required columns, the reverse of merge_columnar, so that most calls
// can leave the latter out. An IoError passes through to the caller, which the error tests rely
// on.
ColumnarReader merge(const std::vector<ReaderPtr>& readers, const MergeRowOrder& order, const Required& required = {}) {
  Buf out;
  common::VecWriter sink(&out);
  merge_columnar(readers, required, order, &sink);
  return ColumnarReader::open(common::FileSlice::from_vec(std::move(out)));
}

// Starts with all rows alive and clears the deleted ones, then goes through the serialized form to
// get the read-only type. alive(3, {1}) leaves rows 0 and 2 set.
common::ReadOnlyBitSet alive(std::uint32_t num_docs, const Rows& deleted) {
  common::BitSet set = common::BitSet::with_max_value_and_full(num_docs);
  for (const std::uint32_t d : deleted) set.remove(d);
  Buf bytes;
  set.serialize(bytes);
  return common::ReadOnlyBitSet::open(common::SharedBytes::from_vec(std::move(bytes)));
}

// The Shuffled order of the surviving rows, as the index merger builds it.
ShuffleMergeOrder shuffled(const std::vector<ReaderPtr>& readers, const std::vector<Rows>& deleted) {
  ShuffleMergeOrder order;
  // deleted is indexed by segment, so it needs one entry per reader, an empty one where nothing
  // was deleted.
  for (std::uint32_t s = 0; s < readers.size(); ++s) {
    const std::uint32_t n = readers[s]->num_docs();
    // A segment without deletes gets no bitset rather than a full one, which lets the merge treat
    // all its rows and terms as alive without counting them.
    if (deleted[s].empty()) {
      order.alive_bitsets.emplace_back();
    } else {
      order.alive_bitsets.emplace_back(alive(n, deleted[s]));
    }
    for (std::uint32_t d = 0; d < n; ++d) {
      // Addresses come out by segment, then by ascending row. For two segments of two rows with
      // row 0 of the first deleted, the list is {0,1}, {1,0}, {1,1}.
      if (std::find(deleted[s].begin(), deleted[s].end(), d) == deleted[s].end()) order.new_row_id_to_old_row_id.push_back({s, d});
    }
  }
  return order;
}

// The first column of that name must exist and be a string column: at(0) throws when there is
// none, and the typed pointer is used unchecked.
std::vector<std::string> strs(const ColumnarReader& reader, std::string_view name, std::uint32_t row) {
  return reader.read_columns(name).at(0).open().get<StrColumn>()->values_for_doc(row);
}

TEST(ColumnarMerge, NothingToMerge) {
  ColumnarWriter a, c;
  const std::vector<ReaderPtr> readers = {segment(a, 3), segment(c, 2)};
  const StackMergeOrder stack = StackMergeOrder::stack(readers);
  // The sums are inclusive: 3, then 3 + 2 = 5. The last entry is therefore the merged row count.
  EXPECT_EQ(stack.cumulated_row_ids, (Rows{3, 5}));
  Buf out;
  common::VecWriter sink(&out);
  merge_columnar(readers, {}, stack, &sink);
  // Pins the exact size of a file without columns, so a change to the fixed parts of the format
  // shows up here.
  EXPECT_EQ(out.size(), 52u);
  EXPECT_EQ(ColumnarReader::open(common::FileSlice::from_vec(out)).num_docs(), 5u);
}

TEST(ColumnarMerge, StackedColumnOfSecondSegment) {
  ColumnarWriter a, c;
  // Rows 0 and 1 of the second segment become merged rows 3 and 4, since the first segment
  // contributes three rows.
  c.record_numerical(0, bytes_of("x"), NumericalValue::from_i64(7));
  c.record_numerical(1, bytes_of("x"), NumericalValue::from_i64(8));
  const std::vector<ReaderPtr> readers = {segment(a, 3), segment(c, 2)};
  const ColumnarReader merged = merge(readers, StackMergeOrder::stack(readers));
  const DynamicColumn x = merged.read_columns("x").at(0).open();
  const auto* col = x.get<Column<std::int64_t>>();
  ASSERT_NE(col, nullptr);
  // The column is full in its own segment, but the three rows of the segment that lacks it turn
  // the merged column Optional.
  EXPECT_EQ(col->get_cardinality(), Cardinality::Optional);
  for (std::uint32_t r = 0; r < 3; ++r) EXPECT_TRUE(col->values_for_doc(r).empty());
  EXPECT_EQ(col->values_for_doc(3), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(col->values_for_doc(4), (std::vector<std::int64_t>{8}));
}

TEST(ColumnarMerge, CommonNumericalType) {
  using V = NumericalValue;
  struct Case {
    std::vector<V> first;  // recorded with a forced type when homogeneous
    ColumnType first_type;
    std::vector<V> second;
    ColumnType second_type;
    ColumnType expected;
  };
  // 10 fits I64 and -5 rules out U64, giving I64. 2^63 is one above the I64 maximum, so with 0 the
  // result is U64, but with -1 neither integer type holds both and F64 is left. Two U64 inputs
  // stay U64 even though 1 and 2 would fit I64.
  const Case cases[] = {
      {{V::from_u64(0), V::from_u64(10)}, ColumnType::U64, {V::from_i64(-5), V::from_i64(3)}, ColumnType::I64, ColumnType::I64},
      {{V::from_u64(1ull << 63)}, ColumnType::U64, {V::from_i64(0)}, ColumnType::I64, ColumnType::U64},
      {{V::from_u64(1ull << 63)}, ColumnType::U64, {V::from_i64(-1)}, ColumnType::I64, ColumnType::F64},
      {{V::from_u64(1)}, ColumnType::U64, {V::from_u64(2)}, ColumnType::U64, ColumnType::U64},
  };
  for (const Case& c : cases) {
    ColumnarWriter w0, w1;
    // The type is declared before any value is recorded, so that each input has the type the table
    // names.
    w0.record_column_type(bytes_of("x"), c.first_type, false);
    w1.record_column_type(bytes_of("x"), c.second_type, false);
    for (std::uint32_t i = 0; i < c.first.size(); ++i) w0.record_numerical(i, bytes_of("x"), c.first[i]);
    for (std::uint32_t i = 0; i < c.second.size(); ++i) w1.record_numerical(i, bytes_of("x"), c.second[i]);
    const std::vector<ReaderPtr> readers = {segment(w0, static_cast<std::uint32_t>(c.first.size())),
                                            segment(w1, static_cast<std::uint32_t>(c.second.size()))};
    const ColumnarReader merged = merge(readers, StackMergeOrder::stack(readers));
    ASSERT_EQ(merged.read_columns("x").size(), 1u);
    EXPECT_EQ(merged.read_columns("x")[0].column_type(), c.expected);
  }
  // Merged values keep their numbers through the coercion.
  ColumnarWriter w0, w1;
  w0.record_column_type(bytes_of("x"), ColumnType::U64, false);
  w0.record_numerical(0, bytes_of("x"), V::from_u64(1ull << 63));
  w1.record_numerical(0, bytes_of("x"), V::from_i64(-1));
  const std::vector<ReaderPtr> readers = {segment(w0, 1), segment(w1, 1)};
  const DynamicColumn x = merge(readers, StackMergeOrder::stack(readers)).read_columns("x")[0].open();
  const auto* f = x.get<Column<double>>();
  ASSERT_NE(f, nullptr);
  // 2^63 is a power of two, so a double holds it exactly and comparing for equality is sound.
  EXPECT_EQ(f->values_for_doc(0), (std::vector<double>{9223372036854775808.0}));
  EXPECT_EQ(f->values_for_doc(1), (std::vector<double>{-1.0}));
}

TEST(ColumnarMerge, RequiredColumns) {
  ColumnarWriter w0;
  w0.record_numerical(0, bytes_of("x"), NumericalValue::from_i64(-1));
  const std::vector<ReaderPtr> readers = {segment(w0, 2)};
  const StackMergeOrder stack = StackMergeOrder::stack(readers);
  try {
    // The segment holds -1, which U64 cannot represent. A required type is binding, so the merge
    // fails instead of falling back to another type.
    merge(readers, stack, {{"x", ColumnType::U64}});
    FAIL() << "merged";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "");
  }
  try {
    // No segment has "y"; the conflict lies between the two requirements themselves, both
    // numerical but of different types.
    merge(readers, stack, {{"y", ColumnType::U64}, {"y", ColumnType::I64}});
    FAIL() << "merged";
  } catch (const IoError& e) {
    EXPECT_EQ(e.message(), "Required column conflicts with another required column of the same type category.");
  }
  const ColumnarReader merged = merge(readers, stack, {{"s", ColumnType::Str}, {"u", ColumnType::U64}});
  const DynamicColumn s = merged.read_columns("s").at(0).open();
  EXPECT_EQ(s.get<StrColumn>()->bytes_column().num_terms(), 0u);
  // The two rows have no value, so the empty column is Optional, not Full.
  EXPECT_EQ(s.get<StrColumn>()->bytes_column().term_ord_column().get_cardinality(), Cardinality::Optional);
  EXPECT_EQ(merged.read_columns("u").at(0).open().get<Column<std::uint64_t>>()->num_values(), 0u);
}

TEST(ColumnarMerge, RowOrderMustNameExistingRows) {
  ColumnarWriter w0;
  w0.record_bool(0, bytes_of("b"), true);
  const std::vector<ReaderPtr> readers = {segment(w0, 2)};
  ShuffleMergeOrder beyond_rows;
  // The segment has rows 0 and 1, so row 2 is the first one out of range; the next order names
  // segment 1 where only segment 0 exists.
  beyond_rows.new_row_id_to_old_row_id = {{0, 2}};
  ShuffleMergeOrder beyond_segments;
  beyond_segments.new_row_id_to_old_row_id = {{1, 0}};
  // The stacked orders disagree with the single reader of two rows: {3} claims a row too many, {2,
  // 2} a second, empty segment.
  const std::vector<MergeRowOrder> orders = {MergeRowOrder(beyond_rows), MergeRowOrder(beyond_segments),
                                             MergeRowOrder(StackMergeOrder{{3}}), MergeRowOrder(StackMergeOrder{{2, 2}})};
  for (const MergeRowOrder& order : orders) {
    try {
      merge(readers, order);
      // Unlike FAIL, this does not return from the test, so the remaining orders are still tried.
      ADD_FAILURE() << "merged";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoErrorKind::InvalidInput);
    }
  }
}

TEST(ColumnarMerge, TwoCategoriesOfOneName) {
  ColumnarWriter w0, w1;
  w0.record_numerical(0, bytes_of("x"), NumericalValue::from_i64(1));
  w1.record_str(0, bytes_of("x"), "t");
  const std::vector<ReaderPtr> readers = {segment(w0, 1), segment(w1, 1)};
  const auto handles = merge(readers, StackMergeOrder::stack(readers)).read_columns("x");
  // Numbers and strings have no common type, so the merge keeps one column per category under the
  // same name.
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].column_type(), ColumnType::I64);
  EXPECT_EQ(handles[1].column_type(), ColumnType::Str);
}

TEST(ColumnarMerge, DictionaryMerges) {
  ColumnarWriter w0, w1;
  w0.record_str(0, bytes_of("s"), "a");
  w0.record_str(1, bytes_of("s"), "c");
  w1.record_str(0, bytes_of("s"), "b");
  w1.record_str(1, bytes_of("s"), "c");
  const std::vector<ReaderPtr> readers = {segment(w0, 2), segment(w1, 2)};
  const ColumnarReader stacked = merge(readers, StackMergeOrder::stack(readers));
  const auto col = stacked.read_columns("s")[0].open_u64_lenient();
  // The lenient view exposes term ordinals. The merged dictionary is a=0, b=1, c=2, so local
  // ordinals 0 and 1 become 0 and 2 in the first segment, 1 and 2 in the second. Each row has one
  // value, so value positions equal row numbers.
  EXPECT_EQ((Rows{static_cast<std::uint32_t>(col.values()->get_val(0)), static_cast<std::uint32_t>(col.values()->get_val(1)),
                  static_cast<std::uint32_t>(col.values()->get_val(2)), static_cast<std::uint32_t>(col.values()->get_val(3))}),
            (Rows{0, 2, 1, 2}));
  EXPECT_EQ(strs(stacked, "s", 2), (std::vector<std::string>{"b"}));

  // Deleting row 0 of segment 0 drops "a"; the others move down.
  const ColumnarReader dropped = merge(readers, shuffled(readers, {{0}, {}}));
  const DynamicColumn dynamic = dropped.read_columns("s")[0].open();
  const auto* dcol = dynamic.get<StrColumn>();
  EXPECT_EQ(dcol->bytes_column().num_terms(), 2u);
  EXPECT_EQ(dcol->ord_to_str(0), "b");
  // Merged row 0 is old row 1 of the first segment, as row 0 before it was deleted.
  EXPECT_EQ(strs(dropped, "s", 0), (std::vector<std::string>{"c"}));
  EXPECT_EQ(strs(dropped, "s", 1), (std::vector<std::string>{"b"}));

  // A segment without deletes that also holds "a" keeps it.
  ColumnarWriter w2;
  w2.record_str(0, bytes_of("s"), "a");
  const std::vector<ReaderPtr> three = {segment(w0, 2), segment(w1, 2), segment(w2, 1)};
  const ColumnarReader kept = merge(three, shuffled(three, {{0}, {}, {}}));
  // The "a" of the first segment is dead, but the third segment has no bitset and contributes all
  // its terms, leaving a, b and c.
  EXPECT_EQ(kept.read_columns("s")[0].open().get<StrColumn>()->bytes_column().num_terms(), 3u);
}

TEST(ColumnarMerge, ColumnOfDeletedRowsDisappears) {
  ColumnarWriter w0, w1;
  w0.record_bool(1, bytes_of("gone"), true);
  w0.record_bool(0, bytes_of("kept"), true);
  w1.record_bool(0, bytes_of("kept"), false);
  const std::vector<ReaderPtr> readers = {segment(w0, 2), segment(w1, 1)};
  const ColumnarReader merged = merge(readers, shuffled(readers, {{1}, {}}));
  // Its single value sat on the deleted row, and a column left without values is dropped unless it
  // is required.
  EXPECT_TRUE(merged.read_columns("gone").empty());
  EXPECT_EQ(merged.num_docs(), 2u);
  const DynamicColumn kept_column = merged.read_columns("kept").at(0).open();
  const auto* kept = kept_column.get<Column<bool>>();
  // In the first segment only row 0 of two has a value, which makes the input Optional. With row 1
  // deleted, each surviving row has one value, so the cardinality has to come from the live rows.
  EXPECT_EQ(kept->get_cardinality(), Cardinality::Full);
  EXPECT_EQ(kept->values_for_doc(0), (std::vector<bool>{true}));
  EXPECT_EQ(kept->values_for_doc(1), (std::vector<bool>{false}));
}

// ---- merge_column_index ----

ColumnIndex index_of(const std::vector<std::vector<int>>& rows_values, std::uint32_t num_docs) {
  // Goes through a real write and read to get an index as a segment would supply it. Only the
  // number of values per row matters. At least one row needs a value, otherwise at(0) throws;
  // inputs without the column use ColumnIndex::empty instead.
  ColumnarWriter w;
  for (std::uint32_t r = 0; r < rows_values.size(); ++r) {
    for (const int v : rows_values[r]) w.record_numerical(r, bytes_of("c"), NumericalValue::from_i64(v));
  }
  return segment(w, num_docs)->read_columns("c").at(0).open_u64_lenient().index();
}

std::vector<std::uint32_t> collect(const Iterable<std::uint32_t>& it) {
  std::vector<std::uint32_t> out;
  it.for_each([&](std::uint32_t v) { out.push_back(v); });
  return out;
}

TEST(ColumnIndexMerge, Cases) {
  {
    const std::vector<ColumnIndex> cols = {index_of({{1}, {2}, {3}}, 3), ColumnIndex::empty(2)};
    // The order is a named variable because the merged sources are walked after the call. The
    // cases that pass a temporary read only the cardinality, within the same statement.
    const MergeRowOrder order = StackMergeOrder{{3, 5}};
    const SerializableColumnIndex merged = merge_column_index(cols, order);
    EXPECT_EQ(merged.cardinality, Cardinality::Optional);
    EXPECT_EQ(merged.rows->num_rows, 5u);
    EXPECT_EQ(collect(merged.rows->non_null_row_ids), (Rows{0, 1, 2}));
  }
  {
    const std::vector<ColumnIndex> cols = {ColumnIndex::empty(0), ColumnIndex::empty(0)};
    // With zero rows no row lacks a value, so the result is Full even though both inputs are
    // empty.
    EXPECT_EQ(merge_column_index(cols, StackMergeOrder{{0, 0}}).cardinality, Cardinality::Full);
  }
  {
    // The only two-valued row is deleted; the others hold one value.
    const std::vector<ColumnIndex> cols = {index_of({{1}, {2, 3}, {4}}, 3)};
    ShuffleMergeOrder order;
    order.new_row_id_to_old_row_id = {{0, 0}, {0, 2}};
    // The bitset lets the merge look at live rows alone: rows 0 and 2 hold one value each, so a
    // multivalued input yields a Full column.
    order.alive_bitsets.emplace_back(alive(3, {1}));
    EXPECT_EQ(merge_column_index(cols, MergeRowOrder(order)).cardinality, Cardinality::Full);
  }
  {
    // An optional input without a bitset stays optional.
    const std::vector<ColumnIndex> cols = {index_of({{1}, {2}}, 3)};
    ShuffleMergeOrder order;
    order.new_row_id_to_old_row_id = {{0, 0}, {0, 1}};
    // The order leaves out row 2, the one row without a value, yet without a bitset the input's
    // cardinality stands and is not recounted.
    order.alive_bitsets.emplace_back();
    EXPECT_EQ(merge_column_index(cols, MergeRowOrder(order)).cardinality, Cardinality::Optional);
  }
  {
    const std::vector<ColumnIndex> cols = {index_of({{1}, {2}}, 2), index_of({{1, 2}, {}, {3}}, 3)};
    const MergeRowOrder order = StackMergeOrder{{2, 5}};
    const SerializableColumnIndex merged = merge_column_index(cols, order);
    EXPECT_EQ(merged.cardinality, Cardinality::Multivalued);
    // The second segment starts at row 2: row 2 has two values, row 3 none, row 4 one.
    EXPECT_EQ(collect(merged.rows->non_null_row_ids), (Rows{0, 1, 2, 4}));
    // One start per non-null row, then the total. Merged row 2 owns values 2 and 3, hence the step
    // from 2 to 4; the empty row 3 gets no entry.
    EXPECT_EQ(collect(*merged.start_offsets), (Rows{0, 1, 2, 4, 5}));
  }
  {
    const std::vector<ColumnIndex> cols = {index_of({{1, 2}, {}, {3}}, 3)};
    ShuffleMergeOrder order;
    // Reverses the rows, so the merge must follow the list and not the old order. Merged row 0 has
    // one value, row 1 none and row 2 two, giving offsets 0, 1, 3.
    order.new_row_id_to_old_row_id = {{0, 2}, {0, 1}, {0, 0}};
    order.alive_bitsets.emplace_back();
    const MergeRowOrder mro(order);
    const SerializableColumnIndex merged = merge_column_index(cols, mro);
    EXPECT_EQ(collect(merged.rows->non_null_row_ids), (Rows{0, 2}));
    EXPECT_EQ(collect(*merged.start_offsets), (Rows{0, 1, 3}));
  }
}

// ---- Random stacked and shuffled merges against a model ----

TEST(ColumnarMerge, RandomMergesAgainstModel) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(77);
  for (int round = 0; round < 24; ++round) {
    // Even rounds use the stacked order, odd rounds delete rows and use the shuffled one.
    const bool with_deletes = round % 2 == 1;
    const std::size_t num_segments = 1 + rng() % 4;
    std::vector<ReaderPtr> readers;
    std::vector<std::vector<std::vector<std::int64_t>>> nums(num_segments);   // per segment, per row
    std::vector<std::vector<std::vector<std::string>>> texts(num_segments);
    std::vector<std::vector<std::vector<Ipv6Addr>>> ips(num_segments);
    std::vector<Rows> deleted(num_segments);
    for (std::size_t s = 0; s < num_segments; ++s) {
      // n can be 0, so segments without rows or columns take part too.
      const std::uint32_t n = rng() % 400;
      ColumnarWriter w;
      nums[s].resize(n);
      texts[s].resize(n);
      ips[s].resize(n);
      // Chosen per segment: exactly one value per row, zero or one, or zero to two. A merge can
      // thus mix full, optional and multivalued inputs.
      const int shape = static_cast<int>(rng() % 3);
      for (std::uint32_t r = 0; r < n; ++r) {
        const int count = shape == 0 ? 1 : shape == 1 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 3);
        for (int i = 0; i < count; ++i) {
          nums[s][r].push_back(static_cast<std::int64_t>(rng() % 1000) - 300);
          w.record_numerical(r, bytes_of("n"), NumericalValue::from_i64(nums[s][r].back()));
        }
        if (rng() % 3) {
          // With 26 possible terms the segments' dictionaries overlap heavily, so ordinals must be
          // remapped and shared terms unified.
          texts[s][r].push_back(std::string(1, static_cast<char>('a' + rng() % 26)));
          w.record_str(r, bytes_of("t"), texts[s][r].back());
        }
        if (rng() % 2) {
          Ipv6Addr ip;
          // Four choices here and two in the next line give at most eight addresses, which repeat
          // often and differ in both high and low octets.
          ip.octets[15] = static_cast<std::uint8_t>(rng() % 4);
          ip.octets[3] = static_cast<std::uint8_t>(rng() % 2);
          ips[s][r].push_back(ip);
          w.record_ip_addr(r, bytes_of("ip"), ip);
        }
        if (with_deletes && rng() % 4 == 0) deleted[s].push_back(r);
      }
      readers.push_back(segment(w, n));
    }
    const MergeRowOrder order = with_deletes ? MergeRowOrder(shuffled(readers, deleted)) : MergeRowOrder(StackMergeOrder::stack(readers));
    const ColumnarReader merged = merge(readers, order);
    // Expected surviving rows in merged order.
    std::vector<std::pair<std::size_t, std::uint32_t>> survivors;
    // Works out the survivors from the model and the delete lists, so the expectation does not
    // rest on the order given to the merge.
    for (std::size_t s = 0; s < num_segments; ++s) {
      for (std::uint32_t r = 0; r < nums[s].size(); ++r) {
        if (std::find(deleted[s].begin(), deleted[s].end(), r) == deleted[s].end()) survivors.emplace_back(s, r);
      }
    }
    ASSERT_EQ(merged.num_docs(), survivors.size());
    const auto n_handles = merged.read_columns("n");
    const auto t_handles = merged.read_columns("t");
    const auto ip_handles = merged.read_columns("ip");
    std::optional<DynamicColumn> ncol, tcol, ipcol;
    // A column may be missing when no surviving row has a value for it. The optional then stays
    // unset and the rows below compare as empty, which is what the model holds.
    if (!n_handles.empty()) ncol = n_handles[0].open();
    if (!t_handles.empty()) tcol = t_handles[0].open();
    if (!ip_handles.empty()) ipcol = ip_handles[0].open();
    for (std::uint32_t row = 0; row < survivors.size(); ++row) {
      const auto [s, r] = survivors[row];
      const std::vector<std::int64_t> want_n = nums[s][r];
      std::vector<std::int64_t> got_n;
      if (ncol) got_n = ncol->get<Column<std::int64_t>>()->values_for_doc(row);
      // Compares whole vectors, so the order of values within a multivalued row must be kept as
      // well.
      ASSERT_EQ(got_n, want_n) << "round " << round << " row " << row;
      std::vector<std::string> got_t;
      if (tcol) got_t = tcol->get<StrColumn>()->values_for_doc(row);
      ASSERT_EQ(got_t, texts[s][r]) << "round " << round << " row " << row;
      std::vector<Ipv6Addr> got_ip;
      if (ipcol) got_ip = ipcol->get<Column<Ipv6Addr>>()->values_for_doc(row);
      ASSERT_EQ(got_ip, ips[s][r]) << "round " << round << " row " << row;
    }
  }
}

}  // namespace
}  // namespace scrivel::columnar
