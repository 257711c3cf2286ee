/*
 * Checks the columnar writer mostly by writing a file into memory, reopening it with the reader
 * and comparing what comes back. Some tests pin exact bytes of the operation log, exact codes of
 * stored values or the inferred column type. Others patch a finished file, or fail its output, and
 * expect an error. The last large test drives every column kind with seeded random rows and
 * compares the result with a plain per-row model. Each test builds its own writer, so no state
 * passes between them, and rows are recorded in order before serialization.
 */
#include "scrivel/columnar/columnar_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "scrivel/columnar/column.h"
#include "scrivel/columnar/columnar_reader.h"
#include "scrivel/columnar/columnar_testing.h"
#include "src/base/bytes.h"
#include "src/base/endian.h"

namespace scrivel::columnar {
namespace {

using ruvonex::base::bytes_of;

// The row count comes from the caller and is not derived from the values, so a test can ask for
// more rows than it recorded and check how trailing empty rows are treated.
Buf serialize(ColumnarWriter& writer, std::uint32_t num_docs) {
  Buf out;
  common::VecWriter sink(&out);
  writer.serialize(num_docs, &sink);
  return out;
}

// Takes raw bytes rather than a writer, so a test can patch a serialized file and reopen it.
ColumnarReader open(const Buf& file) { return ColumnarReader::open(common::FileSlice::from_vec(file)); }

// The count check is non-fatal. With no match, at(0) then throws std::out_of_range and ends the
// test; with several matches the first is opened and the test still fails.
DynamicColumn only_column(const ColumnarReader& reader, std::string_view name) {
  const auto handles = reader.read_columns(name);
  EXPECT_EQ(handles.size(), 1u) << name;
  return handles.at(0).open();
}

TEST(OperationLog, GoldenBytes) {
  struct Case {
    MiniBuffer op;
    Buf bytes;
  };
  // The first byte is 0x00 plus the payload length for a new row, and 0x40 plus the length for a
  // value. Row 300 is 0x012C, so it gives 0x02 and then 2C 01, low byte first; zero needs no
  // payload, so row 0 is a lone 0x00. A numerical value puts a type byte first (0 for I64, 1 for
  // U64, 2 for F64), which is why I64 zero still has length 1 and 1.5 has length 9: one type byte
  // and eight bytes of the double.
  const Case cases[] = {
      {encode_new_doc(0), {0x00}},
      {encode_new_doc(300), {0x02, 0x2C, 0x01}},
      {encode_value(std::uint32_t{0}), {0x40}},
      {encode_value(std::uint32_t{5}), {0x41, 0x05}},
      {encode_value(NumericalValue::from_i64(-1)), {0x42, 0x00, 0x01}},
      {encode_value(NumericalValue::from_i64(0)), {0x41, 0x00}},
      {encode_value(NumericalValue::from_u64(256)), {0x43, 0x01, 0x00, 0x01}},
      {encode_value(NumericalValue::from_f64(1.5)), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {encode_value(true), {0x41, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Buf(c.op.as_slice().begin(), c.op.as_slice().end()), c.bytes);
  }
  // Every encoding decodes back.
  for (const std::int64_t v : std::initializer_list<std::int64_t>{0, -1, 1, INT64_MIN, INT64_MAX, 123456789}) {
    const MiniBuffer op = encode_value(NumericalValue::from_i64(v));
    OperationIterator<NumericalValue> it(op.as_slice());
    // Starts as true so that the check below passes only if next() really cleared it for a value
    // operation.
    bool is_new = true;
    std::uint32_t doc = 0;
    NumericalValue got;
    ASSERT_TRUE(it.next(&is_new, &doc, &got));
    EXPECT_FALSE(is_new);
    EXPECT_EQ(got, NumericalValue::from_i64(v));
  }

  // "b", "a", "b" at rows 0, 1, 2 of one string column.
  stacker::MemoryArena arena;
  DictionaryBuilder dictionary;
  ColumnWriter column;
  std::uint32_t doc = 0;
  for (const char* s : {"b", "a", "b"}) column.record(doc++, dictionary.get_or_allocate_id(bytes_of(s), &arena), &arena);
  Buf log;
  column.values.read_to_end(arena, &log);
  // Ids follow first appearance, so "b" is 0 and "a" is 1. The log reads: row 0 (00), id 0 (40),
  // row 1 (01 01), id 1 (41 01), row 2 (01 02), id 0 (40). Rows are stored as absolute numbers,
  // not as distances from the previous row.
  EXPECT_EQ(log, (Buf{0x00, 0x40, 0x01, 0x01, 0x41, 0x01, 0x01, 0x02, 0x40}));
  // A bit-7 metadata byte is a broken invariant, never an abort.
  const Buf bad = {0x80};
  OperationIterator<std::uint32_t> it(bad);
  bool is_new;
  std::uint32_t id;
  EXPECT_THROW(it.next(&is_new, &doc, &id), common::Panic);
}

// An empty writer already holds memory. The exact figure has to be updated whenever the initial
// arena or hash map sizes change.
TEST(ColumnarWriter, NewWriterMemUsage) { EXPECT_EQ(ColumnarWriter().mem_usage(), 7340224u); }

TEST(ColumnarWriter, CardinalityOfRows) {
  struct Case {
    std::vector<std::uint32_t> docs;
    std::uint32_t num_docs;
    Cardinality expected;
  };
  // A gap makes a column Optional wherever it lies: in the middle ({0, 2}), at the end (three
  // values for 4 rows) or before the first value ({5}). A repeated row makes it Multivalued, and
  // so does a row lower than the last one, as in {7, 3}. Without values, zero rows count as Full
  // because no row lacks a value, while three rows are Optional.
  const Case cases[] = {
      {{0, 1, 2}, 3, Cardinality::Full},        {{0, 2}, 3, Cardinality::Optional},
      {{0, 1, 2}, 4, Cardinality::Optional},    {{0, 1, 1, 2}, 3, Cardinality::Multivalued},
      {{5}, 6, Cardinality::Optional},          {{7, 3}, 8, Cardinality::Multivalued},
      {{}, 0, Cardinality::Full},               {{}, 3, Cardinality::Optional},
  };
  for (const Case& c : cases) {
    stacker::MemoryArena arena;
    ColumnWriter column;
    for (const std::uint32_t d : c.docs) column.record(d, true, &arena);
    EXPECT_EQ(column.get_cardinality(c.num_docs), c.expected);
  }
  stacker::MemoryArena arena;
  ColumnWriter late;
  late.record(5, true, &arena);
  Buf log;
  late.values.read_to_end(arena, &log);
  // A first value at row 5 must still write its row marker, 01 05. Only these two bytes are
  // compared; the encoded value follows them.
  EXPECT_EQ(Buf(log.begin(), log.begin() + 2), (Buf{0x01, 0x05}));
}

TEST(ColumnarWriter, NumericalTypeNarrowing) {
  using V = NumericalValue;
  struct Case {
    std::vector<V> values;
    ColumnType expected;
  };
  // I64 is preferred, then U64, then F64. The I64 range used here stops short of INT64_MAX: that
  // value pushes the column to U64, while INT64_MAX - 1 next to -5 stays I64. INT64_MAX together
  // with -1 fits neither integer type, so the column falls back to F64, as it does once a
  // fractional value appears.
  const Case cases[] = {
      {{V::from_u64(1), V::from_u64(2)}, ColumnType::I64},
      {{V::from_u64(1), V::from_u64(2), V::from_u64(INT64_MAX)}, ColumnType::U64},
      {{V::from_u64(1), V::from_u64(INT64_MAX), V::from_i64(-1)}, ColumnType::F64},
      {{V::from_i64(-5), V::from_u64(INT64_MAX - 1)}, ColumnType::I64},
      {{V::from_i64(3), V::from_f64(0.5), V::from_u64(4)}, ColumnType::F64},
      {{V::from_u64(3), V::from_i64(-2)}, ColumnType::I64},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    for (std::uint32_t i = 0; i < c.values.size(); ++i) writer.record_numerical(i, bytes_of("n"), c.values[i]);
    const ColumnarReader reader = open(serialize(writer, static_cast<std::uint32_t>(c.values.size())));
    const auto handles = reader.read_columns("n");
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].column_type(), c.expected);
  }

  // Forcing a type works in both directions: after the declaration a value that does not fit is
  // refused, and further down a declaration is refused when the values already recorded do not fit
  // it. The first case uses try/catch because the message text is checked too.
  ColumnarWriter forced;
  forced.record_column_type(bytes_of("u"), ColumnType::U64, false);
  forced.record_numerical(0, bytes_of("u"), V::from_u64(1));
  try {
    forced.record_numerical(1, bytes_of("u"), V::from_i64(-1));
    FAIL() << "accepted";
  } catch (const common::Panic& e) {
    EXPECT_STREQ(e.what(), "Input type forbidden. This column has been forced to type U64, received I64(-1)");
  }
  ColumnarWriter negative;
  negative.record_numerical(0, bytes_of("x"), V::from_i64(-1));
  EXPECT_THROW(negative.record_column_type(bytes_of("x"), ColumnType::U64, false), common::Panic);
  // Whole doubles keep their ".0", so the text does not read like an integer.
  EXPECT_EQ(V::from_f64(1.0).debug(), "F64(1.0)");
  EXPECT_EQ(V::from_f64(-2.5).debug(), "F64(-2.5)");
}

TEST(ColumnarWriter, ColumnOrderAndLayout) {
  ColumnarWriter writer;
  writer.record_bool(0, bytes_of("b"), true);
  writer.record_str(0, bytes_of("a"), "x");
  writer.record_numerical(0, bytes_of("a"), NumericalValue::from_i64(1));
  writer.record_numerical(0, bytes_of("ab"), NumericalValue::from_i64(1));
  // The explicit length keeps the 0x00 byte inside the name. This is the fifth column recorded,
  // yet four are expected below, because such names are dropped at serialization.
  const Buf with_zero = {'z', 0, 'z'};
  writer.record_bool(0, with_zero, false);
  const ColumnarReader reader = open(serialize(writer, 1));
  const auto columns = reader.iter_columns();
  ASSERT_EQ(columns.size(), 4u);
  std::vector<std::pair<std::string, ColumnType>> got;
  std::uint64_t expected_start = 0;
  for (const auto& [name, handle] : columns) {
    got.emplace_back(name, handle.column_type());
    // Column data must start at offset 0 and lie back to back in listing order, so each range has
    // to begin where the previous one ended.
    EXPECT_EQ(handle.file_slice().range().start, expected_start);
    expected_start = handle.file_slice().range().end;
  }
  // Columns come out by name and then by type, whatever the recording order. "b" was recorded
  // first but is last, "a" precedes its extension "ab", and the two columns named "a" have I64
  // before Str.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ColumnType>>{
                     {"a", ColumnType::I64}, {"a", ColumnType::Str}, {"ab", ColumnType::I64}, {"b", ColumnType::Bool}}));
}

TEST(ColumnarWriter, GoldenColumns) {
  ColumnarWriter writer;
  writer.record_numerical(0, bytes_of("i"), NumericalValue::from_i64(-1));
  writer.record_numerical(1, bytes_of("i"), NumericalValue::from_i64(5));
  writer.record_numerical(0, bytes_of("f"), NumericalValue::from_f64(-1.0));
  writer.record_numerical(1, bytes_of("f"), NumericalValue::from_f64(2.0));
  writer.record_str(0, bytes_of("s"), "b");
  writer.record_str(1, bytes_of("s"), "a");
  for (const char* v : {"c", "a", "c"}) writer.record_str(0, bytes_of("sorted"), v);
  // Sorting is requested after the values were recorded and must still apply, since rows are only
  // laid out during serialization.
  writer.record_column_type(bytes_of("sorted"), ColumnType::Str, true);
  for (const char* v : {"c", "a", "c"}) writer.record_str(0, bytes_of("unsorted"), v);
  writer.record_column_type(bytes_of("declared"), ColumnType::Bool, false);
  const ColumnarReader reader = open(serialize(writer, 2));

  const auto i = reader.read_columns("i")[0].open_u64_lenient();
  EXPECT_EQ(i.get_cardinality(), Cardinality::Full);
  // Signed values become unsigned codes in the same order by flipping the sign bit: -1 is all ones
  // and turns into 0x7FFF..., while 5 turns into 0x8000...0005.
  EXPECT_EQ(i.values()->get_val(0), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(i.values()->get_val(1), 0x8000000000000005ull);
  const auto f = reader.read_columns("f")[0].open_u64_lenient();
  // Doubles also get order-preserving codes. A negative has all its bits inverted, so -1.0
  // (0xBFF0...) gives 0x400FFF...; a positive only has its sign bit set, so 2.0 (0x4000...) gives
  // 0xC000....
  EXPECT_EQ(f.values()->get_val(0), 0x400FFFFFFFFFFFFFull);
  EXPECT_EQ(f.values()->get_val(1), 0xC000000000000000ull);

  const DynamicColumn s = only_column(reader, "s");
  const StrColumn* str = s.get<StrColumn>();
  ASSERT_NE(str, nullptr);
  EXPECT_EQ(str->ord_to_str(0), "a");
  // "b" was seen first, but the stored codes are ordinals in the sorted dictionary: "a" is 0 and
  // "b" is 1, so row 0 holds 1 and row 1 holds 0.
  EXPECT_EQ(str->bytes_column().term_ord_column().values()->get_val(0), 1u);
  EXPECT_EQ(str->bytes_column().term_ord_column().values()->get_val(1), 0u);
  EXPECT_EQ(reader.read_columns("s")[0].open_u64_lenient().values()->get_val(1), 0u);

  const auto sorted = reader.read_columns("sorted")[0].open_u64_lenient();
  // With "a" as 0 and "c" as 1, the row c, a, c becomes 0, 1, 1. Sorting must use these final
  // ordinals: by first-appearance id "c" would come before "a". Duplicates are kept.
  EXPECT_EQ(sorted.values_for_doc(0), (std::vector<std::uint64_t>{0, 1, 1}));
  const auto unsorted = reader.read_columns("unsorted")[0].open_u64_lenient();
  EXPECT_EQ(unsorted.values_for_doc(0), (std::vector<std::uint64_t>{1, 0, 1}));
  EXPECT_EQ(unsorted.get_cardinality(), Cardinality::Multivalued);

  const DynamicColumn declared = only_column(reader, "declared");
  // A declared column without values is written anyway. It is Optional here because the file has 2
  // rows, and Full in the zero-row file below.
  EXPECT_EQ(declared.get<Column<bool>>()->get_cardinality(), Cardinality::Optional);
  EXPECT_EQ(declared.get<Column<bool>>()->num_values(), 0u);

  ColumnarWriter none;
  none.record_column_type(bytes_of("d"), ColumnType::U64, false);
  const ColumnarReader zero = open(serialize(none, 0));
  EXPECT_EQ(only_column(zero, "d").get<Column<std::uint64_t>>()->get_cardinality(), Cardinality::Full);
}

TEST(ColumnarWriter, DictionaryTermCountBeyondItsBytesIsRefused) {
  ColumnarWriter writer;
  writer.record_str(0, bytes_of("s"), "a");
  Buf file = serialize(writer, 1);
  const ColumnarReader good = open(file);
  const common::ByteRange range = good.read_columns("s")[0].file_slice().range();
  // The last four bytes of the column give the length m of its dictionary, so the dictionary ends
  // at range.start + m.
  const std::uint32_t m = ruvonex::base::load_le<std::uint32_t>(file.data() + range.end - 4);
  // The dictionary's key count sits 12 bytes before its end (then the version).
  ruvonex::base::store_le(file.data() + range.start + m - 12, std::uint64_t{1} << 40);
  // A count of 2^40 terms cannot fit in the few bytes present, so opening has to fail with
  // InvalidData instead of relying on the count. The exception is caught by hand because its kind
  // matters.
  try {
    open(file).read_columns("s")[0].open();
    FAIL() << "opened";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.kind(), common::IoErrorKind::InvalidData);
  }
}

TEST(ColumnarWriter, ColumnsThatDoNotFitTheRowCountAreRefused) {
  // Full, optional and multivalued columns of a 2-row file, reopened as if
  // the file had 3 rows.
  ColumnarWriter writer;
  writer.record_bool(0, bytes_of("full"), true);
  writer.record_bool(1, bytes_of("full"), true);
  writer.record_bool(1, bytes_of("optional"), true);
  writer.record_bool(0, bytes_of("multi"), true);
  writer.record_bool(0, bytes_of("multi"), false);
  Buf file = serialize(writer, 2);
  // Confirms that the untouched file opens, so the failures below come from the patched row count
  // alone.
  ASSERT_NO_THROW(open(file).read_columns("multi")[0].open());
  ruvonex::base::store_le(file.data() + file.size() - 12, std::uint32_t{3});
  // Opening the patched file itself must succeed; the mismatch is reported when a column is
  // opened, and both the typed and the lenient path have to check it.
  const ColumnarReader reader = open(file);
  for (const char* name : {"full", "optional", "multi"}) {
    EXPECT_THROW(reader.read_columns(name)[0].open(), common::IoError) << name;
    EXPECT_THROW(reader.read_columns(name)[0].open_u64_lenient(), common::IoError) << name;
  }
}

TEST(ColumnarWriter, FailingOutputStopsAtOnce) {
  struct Failing : common::Write {
    int writes = 0;
    std::size_t write(common::Bytes) override {
      ++writes;
      throw common::IoError(common::IoErrorKind::Other, "disk full");
    }
    void flush() override {}
  };
  ColumnarWriter writer;
  writer.record_bool(0, bytes_of("b"), true);
  Failing sink;
  EXPECT_THROW(writer.serialize(1, &sink), common::IoError);
  // Exactly one write shows that nothing retries or writes more data, such as a footer, after the
  // first error.
  EXPECT_EQ(sink.writes, 1);
}

TEST(ColumnarWriter, MultivaluedIndexOffsets) {
  ColumnarWriter writer;
  writer.record_numerical(0, bytes_of("m"), NumericalValue::from_u64(1));
  writer.record_numerical(0, bytes_of("m"), NumericalValue::from_u64(2));
  writer.record_numerical(2, bytes_of("m"), NumericalValue::from_u64(3));
  const ColumnarReader reader = open(serialize(writer, 3));
  const auto col = reader.read_columns("m")[0].open_u64_lenient();
  const MultiValueIndex* multi = col.index().multivalue_index();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->optional_index->iter_non_null_docs(), (Rows{0, 2}));
  const auto& starts = *multi->start_index_column;
  // Start offsets are kept for non-empty rows only, plus one closing offset. Row 0 owns values [0,
  // 2). Row 2 is the second non-empty row and owns [2, 3). The empty row 1 appears only as a gap
  // in the optional index.
  EXPECT_EQ((Rows{starts.get_val(0), starts.get_val(1), starts.get_val(2)}), (Rows{0, 2, 3}));
}

// ---- Random round trips against a model: per row, a list of values ----

using Value = std::variant<std::int64_t, std::uint64_t, double, bool, common::DateTime, Ipv6Addr, std::string>;
using Model = std::vector<std::vector<Value>>;  // per row

// Strings serve both the Str and the Bytes kind, so as_bytes picks the target column; it has no
// effect on the other alternatives.
void record(ColumnarWriter& w, std::uint32_t doc, std::span<const std::uint8_t> name, const Value& v, bool as_bytes) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) w.record_numerical(doc, name, NumericalValue::from_i64(x));
        if constexpr (std::is_same_v<T, std::uint64_t>) w.record_numerical(doc, name, NumericalValue::from_u64(x));
        if constexpr (std::is_same_v<T, double>) w.record_numerical(doc, name, NumericalValue::from_f64(x));
        if constexpr (std::is_same_v<T, bool>) w.record_bool(doc, name, x);
        if constexpr (std::is_same_v<T, common::DateTime>) w.record_datetime(doc, name, x);
        if constexpr (std::is_same_v<T, Ipv6Addr>) w.record_ip_addr(doc, name, x);
        if constexpr (std::is_same_v<T, std::string>) {
          if (as_bytes) {
            w.record_bytes(doc, name, bytes_of(x));
          } else {
            w.record_str(doc, name, x);
          }
        }
      },
      v);
}

// Each value in the model must hold exactly T, or std::get throws. Values within a row are
// compared in recording order. A failing ASSERT leaves only this helper, so the calling test
// carries on.
template <typename T>
void check_typed(const Column<T>& col, const Model& model, std::mt19937& rng) {
  const auto n = static_cast<std::uint32_t>(model.size());
  std::vector<T> all;
  for (std::uint32_t row = 0; row < n; ++row) {
    std::vector<T> want;
    for (const Value& v : model[row]) want.push_back(std::get<T>(v));
    ASSERT_EQ(col.values_for_doc(row), want) << "row " << row;
    ASSERT_EQ(col.index().has_value(row), !want.empty());
    all.insert(all.end(), want.begin(), want.end());
  }
  // Without any value the modulo by all.size() below would divide by zero.
  if (all.empty()) return;
  for (int q = 0; q < 10; ++q) {
    T lo = all[rng() % all.size()];
    T hi = all[rng() % all.size()];
    if (hi < lo) std::swap(lo, hi);
    const std::uint32_t a = rng() % n;
    // The row range is half-open, and e may equal a (empty) or n. With n = 10 and a = 7 the
    // modulus is 4, so e lies between 7 and 10.
    const std::uint32_t e = a + rng() % (n - a + 1);
    Rows want;
    for (std::uint32_t row = a; row < e; ++row) {
      for (const Value& v : model[row]) {
        const T x = std::get<T>(v);
        // Both value bounds are inclusive, and the test is written with < alone, the one
        // comparison it then needs from T. The break lists a row once even if several of its
        // values match.
        if (!(x < lo) && !(hi < x)) {
          want.push_back(row);
          break;
        }
      }
    }
    ASSERT_EQ(col.get_docids_for_value_range({lo, hi}, {a, e}), want) << "rows " << a << ".." << e;
  }
}

TEST(ColumnarWriter, RandomRoundTripsAgainstModel) {
  std::mt19937 rng(2024);
  enum Kind { I64, U64, F64, BOOL, DATE, IP, STR, BYTES };
  // The 48 rounds are six blocks of the eight kinds, so each kind meets each shape twice. Rounds
  // 40 to 47 allow up to 80000 rows, and since 40 / 8 = 5 and 5 % 3 = 2, these large files are all
  // multivalued.
  for (int round = 0; round < 48; ++round) {
    const Kind kind = static_cast<Kind>(round % 8);
    const int shape = (round / 8) % 3;  // 0 full, 1 optional, 2 multivalued
    const std::uint32_t num_docs = 1 + rng() % (round < 40 ? 3000 : 80000);
    auto random_value = [&]() -> Value {
      switch (kind) {
        case I64: return static_cast<std::int64_t>(rng() % 2000) - 1000;
        case U64: return static_cast<std::uint64_t>(rng() % 5000) * 7;
        // Quarters are exact in binary, so the values can be compared for equality.
        case F64: return static_cast<double>(static_cast<int>(rng() % 100) - 50) / 4;
        case BOOL: return rng() % 2 == 0;
        // The factor is widened to 64 bits before multiplying, as products reach about 10^14.
        // Subtracting 7 keeps values off whole seconds and makes the smallest one negative, just
        // before the epoch.
        case DATE: return common::DateTime::from_timestamp_nanos(static_cast<std::int64_t>(rng() % 100000) * 1000000000 - 7);
        case IP: {
          Ipv6Addr ip;
          ip.octets[10] = ip.octets[11] = 0xFF;
          ip.octets[12] = 10;
          ip.octets[13] = static_cast<std::uint8_t>(rng() % 3);
          ip.octets[15] = static_cast<std::uint8_t>(rng());
          return ip;
        }
        // One letter out of 20 repeated one to three times gives at most 60 distinct strings, so
        // dictionary entries are reused heavily.
        default: return std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 20));
      }
    };
    Model model(num_docs);
    ColumnarWriter writer;
    for (std::uint32_t row = 0; row < num_docs; ++row) {
      int count = 1;
      if (shape == 1) count = rng() % 3 == 0 ? 0 : 1;
      if (shape == 2) count = static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) {
        model[row].push_back(random_value());
        record(writer, row, bytes_of("col"), model[row].back(), kind == BYTES);
      }
    }
    const ColumnarReader reader = open(serialize(writer, num_docs));
    ASSERT_EQ(reader.num_docs(), num_docs);
    const auto handles = reader.read_columns("col");
    bool any = false;
    for (const auto& row : model) any = any || !row.empty();
    // With very few rows an optional or multivalued round may record nothing. The column was never
    // declared either, so the file must not list it.
    if (!any) {
      EXPECT_TRUE(handles.empty());
      continue;
    }
    ASSERT_EQ(handles.size(), 1u);
    const DynamicColumn col = handles[0].open();
    SCOPED_TRACE("round " + std::to_string(round));
    switch (kind) {
      case I64: check_typed(*col.get<Column<std::int64_t>>(), model, rng); break;
      case U64: {
        // Small unsigned values narrow to I64.
        Model as_i64 = model;
        // The model has to change type too, because check_typed reads each value as the column's
        // own type. The largest value is 4999 * 7 = 34993, well within I64.
        for (auto& row : as_i64) {
          for (Value& v : row) v = static_cast<std::int64_t>(std::get<std::uint64_t>(v));
        }
        check_typed(*col.get<Column<std::int64_t>>(), as_i64, rng);
        break;
      }
      case F64: check_typed(*col.get<Column<double>>(), model, rng); break;
      case BOOL: check_typed(*col.get<Column<bool>>(), model, rng); break;
      case DATE: check_typed(*col.get<Column<common::DateTime>>(), model, rng); break;
      case IP: check_typed(*col.get<Column<Ipv6Addr>>(), model, rng); break;
      case STR:
      case BYTES: {
        // Checks every row up to row 50, then takes steps that grow with the row number, which
        // keeps the largest files to a few hundred lookups.
        for (std::uint32_t row = 0; row < num_docs; row += 1 + row / 50) {
          std::vector<std::string> want;
          for (const Value& v : model[row]) want.push_back(std::get<std::string>(v));
          if (kind == STR) {
            ASSERT_EQ(col.get<StrColumn>()->values_for_doc(row), want);
          } else {
            std::vector<std::string> got;
            for (const auto& bytes : col.get<BytesColumn>()->values_for_doc(row)) got.emplace_back(bytes.begin(), bytes.end());
            ASSERT_EQ(got, want);
          }
        }
        break;
      }
    }
  }
}

TEST(DynamicColumn, NumericalCoercion) {
  struct Case {
    NumericalValue value;
    NumericalType target;
    bool coerces;
  };
  using V = NumericalValue;
  // Unlike type selection while writing, coercion accepts INT64_MAX as I64; 2^63 is the first
  // value refused. The stored type does not decide the outcome: 4 is stored as I64 but converts to
  // U64, while -1 does not. Both integer types convert to F64, and 0.5 does not convert to I64.
  const Case cases[] = {
      {V::from_u64(INT64_MAX), NumericalType::I64, true},
      {V::from_u64(1ull << 63), NumericalType::I64, false},
      {V::from_i64(-1), NumericalType::U64, false},
      {V::from_i64(4), NumericalType::U64, true},
      {V::from_i64(-1), NumericalType::F64, true},
      {V::from_u64(1ull << 63), NumericalType::F64, true},
      {V::from_f64(0.5), NumericalType::I64, false},
  };
  for (const Case& c : cases) {
    ColumnarWriter writer;
    writer.record_numerical(0, bytes_of("n"), c.value);
    // The reader is a temporary that is gone after this statement, so the opened column must stay
    // usable without it.
    const DynamicColumn col = only_column(open(serialize(writer, 1)), "n");
    const auto coerced = col.coerce_numerical(c.target);
    ASSERT_EQ(coerced.has_value(), c.coerces) << c.value.debug();
    if (coerced) {
      EXPECT_EQ(coerced->column_type(), to_column_type(c.target));
    }
  }
  ColumnarWriter writer;
  writer.record_bool(0, bytes_of("b"), true);
  // A bool column is not numerical, so coercion yields no column even for F64.
  EXPECT_FALSE(only_column(open(serialize(writer, 1)), "b").coerce_numerical(NumericalType::F64).has_value());
}

}  // namespace
}  // namespace scrivel::columnar
