// Column ranges: the documents of a fast u64 field of 1,000,000 random values
// (below 2^32 or 2^40) whose value lies in a range of 1 %, 10 % and 50 %
// selectivity, walked
// through the range scorer, against a plain loop over the same values. A
// range that covers a whole column is answered without reading values, so
// its cost does not grow with the column.
// Term ranges: one segment whose "text" field holds the words of every GCIDE
// entry (Debian dict-gcide); ranges of 10 and of 1,000 consecutive
// dictionary words, scorer built and walked, in queries per second.
//   range_query_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <array>
#include <cctype>
#include <string>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/common/bounds.h"
#include "scrivel/common/io.h"
#include "scrivel/fastfield/fast_field_readers.h"
#include "scrivel/fastfield/fast_fields_writer.h"
#include "scrivel/query/inverted_index_testing.h"
#include "scrivel/query/range_query/range_query.h"
#include "scrivel/query/range_query/range_query_fastfield.h"
#include "scrivel/schema/document/default_document.h"
#include "scrivel/schema/document/owned_value.h"
#include "scrivel/schema/schema.h"
#include "scrivel/tokenizer/tokenizer_manager.h"

namespace {

using scrivel::query::range_query::U64Bound;

constexpr std::uint32_t ROWS = 1'000'000;

struct Column {
  std::vector<std::uint64_t> values;
  scrivel::columnar::Column<std::uint64_t> column;
};

// A u64 fast field of n random values below 2^bits, written and read back.
const Column& column_of(std::uint32_t n, int bits = 40) {
  static std::map<std::pair<std::uint32_t, int>, std::unique_ptr<Column>> columns;
  std::unique_ptr<Column>& slot = columns[{n, bits}];
  if (slot) return *slot;
  scrivel::schema::SchemaBuilder builder;
  const scrivel::schema::Field field = builder.add_field(scrivel::schema::FieldEntry(
      "v", scrivel::schema::FieldType::u64(scrivel::schema::NumericOptions().set_fast())));
  const scrivel::schema::Schema schema = builder.build();
  auto writer = scrivel::fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
      schema, scrivel::tokenizer::TokenizerManager());
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> values(n);
  for (std::uint64_t& v : values) {
    v = rng() >> (64 - bits);
    scrivel::schema::document::CompactDoc doc;
    doc.add_field_value(field, scrivel::schema::document::OwnedValue::u64(v));
    writer.add_document(doc);
  }
  std::vector<std::uint8_t> file;
  scrivel::common::VecWriter sink(&file);
  std::move(writer).serialize(&sink);
  const auto readers =
      scrivel::fastfield::FastFieldReaders::open(scrivel::common::FileSlice::from_vec(std::move(file)), schema);
  static constexpr std::array<scrivel::columnar::ColumnType, 1> U64 = {scrivel::columnar::ColumnType::U64};
  slot = std::make_unique<Column>(Column{std::move(values), readers.u64_lenient_for_type(U64, "v")->first});
  return *slot;
}

// The range [0, percent % of 2^bits).
std::uint64_t upper_for(std::int64_t percent, std::int64_t bits) {
  return ((1ull << bits) / 100) * static_cast<std::uint64_t>(percent);
}

void BM_ColumnRangeScorer(benchmark::State& state) {
  const Column& c = column_of(ROWS, static_cast<int>(state.range(1)));
  const std::uint64_t upper = upper_for(state.range(0), state.range(1));
  std::uint64_t matches = 0;
  for (auto _ : state) {
    auto scorer = scrivel::query::range_query::search_on_u64_ff(c.column, 1.0f, U64Bound::included(0),
                                                                U64Bound::excluded(upper));
    std::array<scrivel::docset::DocId, scrivel::docset::DOC_BUFFER_LEN> buffer;
    matches = 0;
    for (std::size_t n = scorer->fill_buffer(buffer); n > 0; n = scorer->fill_buffer(buffer)) matches += n;
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * ROWS);
}
// Values of 32 bits or less are filtered in batches; wider ones one by one.
BENCHMARK(BM_ColumnRangeScorer)->ArgsProduct({{1, 10, 50}, {32, 40}})->Unit(benchmark::kMicrosecond);

// The same documents from a loop over the values in memory.
void BM_PlainLoop(benchmark::State& state) {
  const Column& c = column_of(ROWS, static_cast<int>(state.range(1)));
  const std::uint64_t upper = upper_for(state.range(0), state.range(1));
  std::vector<std::uint32_t> docs;
  docs.reserve(ROWS);
  for (auto _ : state) {
    docs.clear();
    for (std::uint32_t d = 0; d < ROWS; ++d) {
      if (c.values[d] < upper) docs.push_back(d);
    }
    benchmark::DoNotOptimize(docs.data());
  }
  state.counters["matches"] = static_cast<double>(docs.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * ROWS);
}
BENCHMARK(BM_PlainLoop)->ArgsProduct({{1, 10, 50}, {32, 40}})->Unit(benchmark::kMicrosecond);

// A range over every value: the scorer is built without reading a value.
void BM_WholeColumnScorer(benchmark::State& state) {
  const Column& c = column_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto scorer = scrivel::query::range_query::search_on_u64_ff(c.column, 1.0f, U64Bound::included(0),
                                                                U64Bound::unbounded());
    benchmark::DoNotOptimize(scorer.get());
  }
}
BENCHMARK(BM_WholeColumnScorer)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kNanosecond);

struct WordsSegment {
  std::vector<std::string> words;  // the dictionary, sorted
  std::unique_ptr<scrivel::query::testing::TermsSegment> segment;
};

const WordsSegment& words_segment() {
  static const WordsSegment built = [] {
    WordsSegment w;
    const auto& entries = bench::gcide_entries();
    std::map<std::string, std::vector<scrivel::docset::DocId>> postings;
    std::string word;
    for (std::size_t doc = 0; doc < entries.size(); ++doc) {
      const auto flush = [&] {
        if (word.empty()) return;
        std::vector<scrivel::docset::DocId>& docs = postings[word];
        if (docs.empty() || docs.back() != doc) docs.push_back(static_cast<scrivel::docset::DocId>(doc));
        word.clear();
      };
      for (const char byte : entries[doc]) {
        const auto c = static_cast<unsigned char>(byte);
        if (std::isalpha(c) && c < 0x80) {
          word += static_cast<char>(std::tolower(c));
        } else {
          flush();
        }
      }
      flush();
    }
    for (const auto& [key, docs] : postings) w.words.push_back(key);
    w.segment = std::make_unique<scrivel::query::testing::TermsSegment>(
        static_cast<scrivel::docset::DocId>(entries.size()),
        std::map<scrivel::schema::Field, scrivel::query::testing::FieldPostings>{{scrivel::schema::Field(0), postings}});
    return w;
  }();
  return built;
}

void BM_TermRange(benchmark::State& state) {
  const WordsSegment& w = words_segment();
  if (w.words.empty()) {
    state.SkipWithError(bench::gcide_missing("words").c_str());
    return;
  }
  const auto span = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(3);
  std::uint64_t matches = 0;
  for (auto _ : state) {
    const std::size_t first = rng() % (w.words.size() - span);
    const scrivel::schema::Field text(0);
    const scrivel::query::range_query::InvertedIndexRangeWeight weight(
        text, scrivel::common::Bound<scrivel::schema::Term>::included(scrivel::schema::Term::from_field_text(text, w.words[first])),
        scrivel::common::Bound<scrivel::schema::Term>::excluded(
            scrivel::schema::Term::from_field_text(text, w.words[first + span])),
        std::nullopt);
    auto scorer = weight.scorer(*w.segment, 1.0f);
    std::array<scrivel::docset::DocId, scrivel::docset::DOC_BUFFER_LEN> buffer;
    for (std::size_t n = scorer->fill_buffer(buffer); n > 0; n = scorer->fill_buffer(buffer)) matches += n;
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["docs_per_query"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TermRange)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
