// SSTable and term dictionary: writing, lookups by key and by ordinal, and
// full streams, over 500,000 distinct random lowercase words (4 to 14
// letters, fixed seed), so that the figures need no data set.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scrivel/common/file_slice.h"
#include "scrivel/common/io.h"
#include "scrivel/sstable/dictionary.h"
#include "scrivel/sstable/writer.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace scrivel;

using ruvonex::base::bytes_of;

// The set drops duplicates and hands the words back in ascending byte order, the order in which
// both writers below insert their keys. The list is built on the first call and shared by all the
// benchmarks.
const std::vector<std::string>& words() {
  static const std::vector<std::string> sorted = [] {
    std::mt19937_64 rng(17);
    std::set<std::string> unique;
    while (unique.size() < 500000) {
      // The remainder is 0 to 10, which gives lengths of 4 to 14. A word drawn twice leaves the
      // set's size unchanged, so the loop simply draws another.
      std::string w(4 + rng() % 11, 'a');
      for (char& c : w) c = static_cast<char>('a' + rng() % 26);
      unique.insert(std::move(w));
    }
    return std::vector<std::string>(unique.begin(), unique.end());
  }();
  return sorted;
}

// The words in a random order, for lookups that do not walk the file in order.
const std::vector<std::string>& probes() {
  static const std::vector<std::string> shuffled = [] {
    std::vector<std::string> p = words();
    std::shuffle(p.begin(), p.end(), std::mt19937_64(5));
    return p;
  }();
  return shuffled;
}

// Each value is the byte range its word would take if all the words were laid end to end: words of
// 4 and 7 letters get 0 to 4 and 4 to 11, so every range starts where the last one ended.
Bytes write_table() {
  sstable::Writer<sstable::RangeSSTable, Bytes> writer{Bytes{}};
  std::uint64_t at = 0;
  for (const auto& w : words()) {
    writer.insert(bytes_of(w), sstable::ByteRange{at, at + w.size()});
    at += w.size();
  }
  return std::move(writer).finish();
}

Bytes write_termdict() {
  Bytes bytes;
  common::VecWriter out(&bytes);
  termdict::TermDictionaryBuilder builder(&out);
  std::uint64_t at = 0;
  for (const auto& w : words()) {
    // The first range is three bytes per letter and continues from the previous term's, while the
    // second stays empty. A first word of 4 letters gives 4, 0 to 12 and 0 to 0, and the next
    // range starts at 12.
    builder.insert(bytes_of(w), termdict::TermInfo{static_cast<std::uint32_t>(w.size()), {at, at + 3 * w.size()}, {0, 0}});
    at += 3 * w.size();
  }
  // The builder writes through out into bytes, so it has to finish before bytes is returned.
  builder.finish();
  return bytes;
}

void BM_SSTableWrite(benchmark::State& state) {
  // This call builds the word list ahead of the loop, which keeps its cost out of the timed
  // writes.
  words();
  for (auto _ : state) benchmark::DoNotOptimize(write_table());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words().size()));
}
BENCHMARK(BM_SSTableWrite)->Unit(benchmark::kMillisecond);

void BM_SSTableTermOrdOrNext(benchmark::State& state) {
  const auto dict = sstable::Dictionary<sstable::RangeSSTable>::open(common::FileSlice::from_vec(write_table()));
  std::size_t i = 0;
  for (auto _ : state) {
    // Every probe is a key of the table, so this times exact hits and not the search for a
    // following key.
    benchmark::DoNotOptimize(dict.term_ord_or_next(bytes_of(probes()[i])));
    i = (i + 1) % probes().size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SSTableTermOrdOrNext);

void BM_SSTableStream(benchmark::State& state) {
  const auto dict = sstable::Dictionary<sstable::RangeSSTable>::open(common::FileSlice::from_vec(write_table()));
  for (auto _ : state) {
    auto stream = dict.stream();
    // Summing the range ends makes the loop use every value it streams, so the reads cannot be
    // optimized away.
    std::uint64_t n = 0;
    while (stream.advance()) n += stream.value().end;
    benchmark::DoNotOptimize(n);
  }
  // One iteration streams the whole table, so it counts as all the words; the lookup benchmarks
  // count one item per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words().size()));
}
BENCHMARK(BM_SSTableStream)->Unit(benchmark::kMillisecond);

void BM_TermDictBuild(benchmark::State& state) {
  words();
  for (auto _ : state) benchmark::DoNotOptimize(write_termdict());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words().size()));
}
BENCHMARK(BM_TermDictBuild)->Unit(benchmark::kMillisecond);

void BM_TermDictGet(benchmark::State& state) {
  const auto dict = termdict::TermDictionary::open(common::FileSlice::from_vec(write_termdict()));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dict.get(bytes_of(probes()[i])));
    i = (i + 1) % probes().size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TermDictGet);

void BM_TermInfoFromOrd(benchmark::State& state) {
  const auto dict = termdict::TermDictionary::open(common::FileSlice::from_vec(write_termdict()));
  std::mt19937_64 rng(3);
  // The remainder keeps the ordinal between 0 and 499,999, so each one belongs to a stored term.
  for (auto _ : state) benchmark::DoNotOptimize(dict.term_info_from_ord(rng() % words().size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TermInfoFromOrd);

}  // namespace

BENCHMARK_MAIN();
