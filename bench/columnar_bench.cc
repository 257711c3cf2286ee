// Columnar fast fields against SQLite holding the same values in one
// unindexed table: range filters, random reads, record + serialize, and
// merges. Columns come from the GCIDE dictionary index (Debian dict-gcide:
// entry length, entry offset, headword, headword words) plus synthetic dates,
// IPv4-mapped addresses from a few networks and 10,000,000 random u64 rows.
//   columnar_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/columnar/column.h"
#include "scrivel/columnar/columnar_reader.h"
#include "scrivel/columnar/columnar_writer.h"
#include "scrivel/columnar/merge.h"
#include "src/base/bytes.h"

namespace {

using namespace scrivel::columnar;
using Buf = std::vector<std::uint8_t>;

// Also the modulus for random row picks and the row count behind the rows/s counters, so the
// column and the SQLite table must both hold exactly this many rows.
constexpr std::uint32_t RANDOM_ROWS = 10'000'000;

using ruvonex::base::bytes_of;

// Four parallel vectors: position i in each belongs to the same row of the dictionary index, so
// they must grow together.
struct Gcide {
  std::vector<std::uint64_t> lengths;
  std::vector<std::uint64_t> offsets;  // ascending
  std::vector<std::string> headwords;
  std::vector<std::vector<std::string>> words;
};

// Loaded on the first call and kept for the rest of the run; later calls return the same object,
// so the benchmarks share one parse of the index.
const Gcide& gcide() {
  static const Gcide data = [] {
    Gcide g;
    for (bench::GcideIndexRow& row : bench::gcide_index()) {
      g.offsets.push_back(row.offset);
      g.lengths.push_back(row.length);
      std::vector<std::string> w;
      // Extraction splits on whitespace: a headword of two words gives two entries, an empty one
      // gives an empty list, which still takes its place in `words`.
      std::istringstream words(row.headword);
      for (std::string word; words >> word;) w.push_back(word);
      g.words.push_back(std::move(w));
      // Moved last, because the word split above still reads the headword.
      g.headwords.push_back(std::move(row.headword));
    }
    return g;
  }();
  return data;
}

// The fixed seed makes the data the same in each run. The columns and both SQLite tables draw on
// this one vector, about 80 MB, so the engines are compared on equal values.
const std::vector<std::uint64_t>& random_values() {
  static const std::vector<std::uint64_t> values = [] {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> v(RANDOM_ROWS);
    for (auto& x : v) x = rng();
    return v;
  }();
  return values;
}

// Bytes 10 and 11 are 0xFF and the last four hold the IPv4 address, highest byte first: 0x0A000001
// gives 10, 0, 0, 1 in octets 12 to 15, as the shifts are 24, 16, 8 and 0.
Ipv6Addr ipv4_mapped(std::uint32_t ip) {
  Ipv6Addr a;
  a.octets[10] = a.octets[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.octets[12 + i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
  return a;
}

// Every benchmark column in one file.
struct Columns {
  Buf file;
  std::shared_ptr<const ColumnarReader> reader;
  std::uint32_t num_docs = 0;
};

// The document count is passed on its own because the recorded rows don't tell it: rows at the end
// may have no value in any column.
Buf serialize(ColumnarWriter& w, std::uint32_t num_docs) {
  Buf out;
  scrivel::common::VecWriter sink(&out);
  w.serialize(num_docs, &sink);
  return out;
}

// Built on first use, which is slow: ten million rows are recorded, serialized and opened again.
// Callers therefore fetch it before their timed loop.
const Columns& columns() {
  static const Columns c = [] {
    Columns c;
    const Gcide& g = gcide();
    const auto& random = random_values();
    c.num_docs = RANDOM_ROWS;
    ColumnarWriter w;
    std::mt19937 rng(7);
    const std::uint32_t networks[] = {0x0A000000, 0xC0A80000, 0xAC100000, 0x08080800};
    for (std::uint32_t row = 0; row < RANDOM_ROWS; ++row) {
      w.record_numerical(row, bytes_of("random"), NumericalValue::from_u64(random[row]));
      // The dictionary is far shorter than the random column, so only the first rows get these
      // values; in the remaining rows all columns but "random" are empty.
      if (row < g.lengths.size()) {
        w.record_numerical(row, bytes_of("entry_len"), NumericalValue::from_u64(g.lengths[row]));
        w.record_numerical(row, bytes_of("entry_offset"), NumericalValue::from_u64(g.offsets[row]));
        w.record_str(row, bytes_of("headword"), g.headwords[row]);
        // Several values under one row number make this a column with many values per row; a row
        // without words adds none.
        for (const auto& word : g.words[row]) w.record_str(row, bytes_of("headword_words"), word);
        // Dates lie 37 seconds apart, in row order: row 2 is at 1,600,000,074 seconds, then scaled
        // to nanoseconds. The ll suffixes keep the product in 64 bits.
        w.record_datetime(row, bytes_of("date"),
                          scrivel::common::DateTime::from_timestamp_nanos((1'600'000'000ll + row * 37ll) * 1'000'000'000ll));
        // One of four bases plus an offset below 4096 gives at most 16,384 distinct addresses, in
        // four narrow clusters.
        w.record_ip_addr(row, bytes_of("ip"), ipv4_mapped(networks[rng() % 4] + rng() % 4096));
      }
    }
    // The writer has to be serialized before a reader can open the result.
    c.file = serialize(w, c.num_docs);
    c.reader = std::make_shared<const ColumnarReader>(ColumnarReader::open(scrivel::common::FileSlice::from_vec(c.file)));
    return c;
  }();
  return c;
}

// A name can stand for more than one column, hence the list. "random" was recorded with u64 values
// only, so the first entry is the one wanted, and at() throws if there is none.
Column<std::uint64_t> random_column() {
  return *columns().reader->read_columns("random").at(0).open().get<Column<std::uint64_t>>();
}

// SQLite with the same random values, one unindexed table.
sqlite3* sqlite_db() {
  // One connection, filled on first use and left open, serves both the range scan and the rowid
  // lookup.
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d, "CREATE TABLE t(v INTEGER)", nullptr, nullptr, nullptr);
    // A single transaction spans all ten million inserts; otherwise each would be a transaction of
    // its own and the load would take far longer.
    sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO t(v) VALUES (?)", -1, &ins, nullptr);
    for (const std::uint64_t v : random_values()) {
      // Halving loses the lowest bit but keeps the order, so a range query works as long as its
      // bound is halved too, as BM_SqliteRangeScan does.
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(v >> 1));  // SQLite integers are signed
      sqlite3_step(ins);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    return d;
  }();
  return db;
}

// The upper bound below which the given share of uniform u64 values falls: 0.5 gives 2^63. The
// share must stay below 1, since the constant rounds to 2^64 as a double and the full product
// would not fit the result.
std::uint64_t bound_for(double selectivity) { return static_cast<std::uint64_t>(selectivity * 18446744073709551615.0); }

void BM_RangeFilter(benchmark::State& state) {
  const double selectivity = static_cast<double>(state.range(0)) / 100.0;
  const Column<std::uint64_t> column = random_column();
  const std::uint64_t hi = bound_for(selectivity);
  std::size_t hits = 0;
  for (auto _ : state) {
    // Values are uniform, so at 1 percent about 100,000 of the ten million rows should match.
    hits = column.get_docids_for_value_range({0, hi}, {0, RANDOM_ROWS}).size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  // The flag multiplies the per-iteration figure by the iteration count and divides by the time,
  // so the counter is given the rows of one pass only.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(RANDOM_ROWS), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RangeFilter)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The counterpart of BM_RangeFilter on the same data. With no index on v, SQLite visits every row,
// and each match is fetched by its own step.
void BM_SqliteRangeScan(benchmark::State& state) {
  const double selectivity = static_cast<double>(state.range(0)) / 100.0;
  sqlite3* db = sqlite_db();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE v BETWEEN ? AND ?", -1, &q, nullptr);
  std::size_t hits = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, 0);
    sqlite3_bind_int64(q, 2, static_cast<sqlite3_int64>(bound_for(selectivity) >> 1));
    // Cleared in each iteration so that the counter reports the matches of one scan, comparable
    // with BM_RangeFilter's.
    hits = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++hits;
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(RANDOM_ROWS), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SqliteRangeScan)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_RandomGetVal(benchmark::State& state) {
  const Column<std::uint64_t> column = random_column();
  std::mt19937 rng(1);
  std::uint64_t sum = 0;
  // The random column has a value in each row, so a row number is also a value index. The seed
  // equals that of BM_SqliteRowidLookup, so both visit the same rows, and both pay for the
  // generator.
  for (auto _ : state) sum += column.values()->get_val(rng() % RANDOM_ROWS);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RandomGetVal);

void BM_SqliteRowidLookup(benchmark::State& state) {
  sqlite3* db = sqlite_db();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE rowid = ?", -1, &q, nullptr);
  std::mt19937 rng(1);
  std::int64_t sum = 0;
  for (auto _ : state) {
    // SQLite numbers the rows from 1 in insertion order, so row r of the column is rowid r + 1.
    sqlite3_bind_int64(q, 1, 1 + rng() % RANDOM_ROWS);
    if (sqlite3_step(q) == SQLITE_ROW) sum += sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SqliteRowidLookup);

// Record + serialize one column of a million values; reports bits per value.
void BM_RecordSerialize(benchmark::State& state) {
  // Picks the column to write. The switch below and the label table further down both depend on
  // this number and must keep the same order.
  const int which = static_cast<int>(state.range(0));
  const Gcide& g = gcide();
  const auto& random = random_values();
  // The random column is cut to its first million rows; the others take one row per dictionary
  // entry.
  const std::uint32_t n = which == 0 ? 1'000'000 : static_cast<std::uint32_t>(g.lengths.size());
  std::size_t bytes = 0;
  std::uint64_t values = 0;
  for (auto _ : state) {
    ColumnarWriter w;
    // Restarted with each new writer, so the figures below describe a single pass.
    values = 0;
    for (std::uint32_t row = 0; row < n; ++row) {
      switch (which) {
        case 0: w.record_numerical(row, bytes_of("v"), NumericalValue::from_u64(random[row])); ++values; break;
        case 1: w.record_numerical(row, bytes_of("v"), NumericalValue::from_u64(g.lengths[row])); ++values; break;
        case 2: w.record_numerical(row, bytes_of("v"), NumericalValue::from_u64(g.offsets[row])); ++values; break;
        case 3: w.record_str(row, bytes_of("v"), g.headwords[row]); ++values; break;
        // Values and rows differ here: an entry with three words counts three values in one row,
        // and both counters are per value.
        case 4:
          for (const auto& word : g.words[row]) {
            w.record_str(row, bytes_of("v"), word);
            ++values;
          }
          break;
        case 5:
          w.record_datetime(row, bytes_of("v"), scrivel::common::DateTime::from_timestamp_nanos((1'600'000'000ll + row * 37ll) * 1'000'000'000ll));
          ++values;
          break;
      }
    }
    // Serializing is timed along with recording, so the rate covers the whole way from values to
    // bytes.
    bytes = serialize(w, n).size();
  }
  // Indexed by `which`, so a new case needs its name at the same position and a wider DenseRange.
  static const char* names[] = {"random_u64", "entry_len", "entry_offset", "headword", "headword_words", "date"};
  state.SetLabel(names[which]);
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bits/value"] = static_cast<double>(bytes - 52) * 8.0 / static_cast<double>(values);
}
BENCHMARK(BM_RecordSerialize)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Each iteration starts from an empty database, and opening and closing it are timed. The first
// million random values are inserted, the same ones as in case 0 of BM_RecordSerialize, so the
// values/s of the two compare.
void BM_SqliteInsert(benchmark::State& state) {
  const auto& random = random_values();
  const std::uint32_t n = 1'000'000;
  for (auto _ : state) {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    sqlite3_exec(d, "CREATE TABLE t(v INTEGER); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(d, "INSERT INTO t(v) VALUES (?)", -1, &ins, nullptr);
    for (std::uint32_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(random[i] >> 1));
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    // Comes before the close below, as sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(ins);
    sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(d);
  }
  state.counters["values/s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond);

// Merge of 10 segments of the GCIDE columns, stacked or shuffled with 10 %
// of the rows deleted; MB/s of merged file written.
void BM_Merge(benchmark::State& state) {
  const bool shuffled = state.range(0) == 1;
  const Gcide& g = gcide();
  // Integer division leaves up to nine entries out: 126,003 entries would give 12,600 rows a
  // segment and drop the last three.
  const std::uint32_t per_segment = static_cast<std::uint32_t>(g.lengths.size() / 10);
  std::vector<std::shared_ptr<const ColumnarReader>> readers;
  std::vector<Buf> files;
  for (std::uint32_t s = 0; s < 10; ++s) {
    ColumnarWriter w;
    for (std::uint32_t row = 0; row < per_segment; ++row) {
      // Segments are consecutive slices of the index: with 12,600 rows each, row 5 of segment 2 is
      // entry 25,205.
      const std::size_t i = s * per_segment + row;
      w.record_numerical(row, bytes_of("entry_len"), NumericalValue::from_u64(g.lengths[i]));
      w.record_numerical(row, bytes_of("entry_offset"), NumericalValue::from_u64(g.offsets[i]));
      w.record_str(row, bytes_of("headword"), g.headwords[i]);
      for (const auto& word : g.words[i]) w.record_str(row, bytes_of("headword_words"), word);
    }
    files.push_back(serialize(w, per_segment));
    readers.push_back(std::make_shared<const ColumnarReader>(ColumnarReader::open(scrivel::common::FileSlice::from_vec(files.back()))));
  }
  ShuffleMergeOrder order;
  std::mt19937 rng(3);
  for (std::uint32_t s = 0; s < 10; ++s) {
    scrivel::common::BitSet alive = scrivel::common::BitSet::with_max_value_and_full(per_segment);
    for (std::uint32_t row = 0; row < per_segment; ++row) {
      // Each row is either taken out of the bitset or added to the new order, so the two always
      // agree on which rows survive. About one in ten is removed, and the fixed seed makes it the
      // same rows in every run.
      if (rng() % 10 == 0) {
        alive.remove(row);
      } else {
        order.new_row_id_to_old_row_id.push_back({s, row});
      }
    }
    // The merge order takes read-only bitsets, so the writable one is turned into bytes and opened
    // again. The segments are added in order, so position s belongs to segment s.
    Buf bytes;
    alive.serialize(bytes);
    order.alive_bitsets.emplace_back(scrivel::common::ReadOnlyBitSet::open(scrivel::common::SharedBytes::from_vec(std::move(bytes))));
  }
  // Chosen before the loop: building the segments, the bitsets and the order is not part of the
  // merge time.
  const MergeRowOrder row_order = shuffled ? MergeRowOrder(order) : MergeRowOrder(StackMergeOrder::stack(readers));
  std::size_t written = 0;
  for (auto _ : state) {
    Buf out;
    scrivel::common::VecWriter sink(&out);
    merge_columnar(readers, {}, row_order, &sink);
    written = out.size();
  }
  state.SetLabel(shuffled ? "shuffled, 10% deleted" : "stacked");
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(written) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Bits per value of each column of the benchmark file.
void BM_ColumnSizes(benchmark::State& state) {
  const Columns& c = columns();
  // The timed work is a token, since the library needs a loop to report anything. The result is in
  // the counters below, and one iteration is enough.
  for (auto _ : state) benchmark::DoNotOptimize(c.file.size());
  for (const auto& [name, handle] : c.reader->iter_columns()) {
    // Divides by values, not rows, so sparse columns and those with many values per row are
    // comparable: 1,000 bytes for 500 values are 16 bits each. Opening leniently as u64 lets one
    // loop count the values of columns of every type.
    const std::uint32_t values = handle.open_u64_lenient().num_values();
    state.counters["bits/value " + name] = static_cast<double>(handle.file_slice().len()) * 8.0 / values;
  }
}
BENCHMARK(BM_ColumnSizes)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
