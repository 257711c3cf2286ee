// Fuzzy term matching on the distinct words of the GCIDE dictionary (Debian
// package dict-gcide), about 217,000 terms in one term dictionary: per query,
// building the Levenshtein automaton and walking the dictionary with it,
// against scanning every term with a bounded edit-distance check. Queries
// cycle through 1,000 dictionary words; transpositions count one edit.
//   build/<dir>/bench/fuzzy_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/common/file_slice.h"
#include "scrivel/common/io.h"
#include "scrivel/query/fuzzy_query/fuzzy_term_query.h"
#include "scrivel/query/fuzzy_query/levenshtein_builder.h"
#include "scrivel/termdict/termdict.h"
#include "src/base/bytes.h"

namespace {

using scrivel::query::fuzzy_query::automaton_builder;
using scrivel::query::fuzzy_query::DfaWrapper;

// The corpus is read and split on the first call and kept for the whole process, so the reference
// stays valid and later calls cost nothing.
const std::vector<std::string>& words() { return bench::gcide_words(); }

const std::vector<std::string>& queries() {
  // The list is built once and shared, so the benchmarks draw from the same 1,000 queries in the
  // same order.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    const std::vector<std::string>& all = words();
    // The stride spreads the picks over the sorted word list instead of taking neighbours. With
    // 217,000 words, i = 27 picks word 213813 and i = 28 wraps round to word 4732. Without a
    // corpus the list stays empty.
    for (std::size_t i = 0; i < 1000 && !all.empty(); ++i) out.push_back(all[(i * 7919) % all.size()]);
    return out;
  }();
  return list;
}

const scrivel::termdict::TermDictionary& dictionary() {
  static const scrivel::termdict::TermDictionary dict = [] {
    std::vector<std::uint8_t> bytes;
    scrivel::common::VecWriter out(&bytes);
    scrivel::termdict::TermDictionaryBuilder builder(&out);
    // Terms go in ascending byte order without repeats because words() is sorted and deduplicated.
    // The default TermInfo will do, since these benchmarks only count matching terms.
    for (const std::string& w : words()) builder.insert(ruvonex::base::bytes_of(w), scrivel::termdict::TermInfo{});
    // The writer fills `bytes` through a pointer, so the builder has to finish before the buffer
    // is moved into the file slice.
    builder.finish();
    return scrivel::termdict::TermDictionary::open(scrivel::common::FileSlice::from_vec(std::move(bytes)));
  }();
  return dict;
}

// Each benchmark calls this before anything else: with no words, `q % queries().size()` would
// divide by zero. It also loads the corpus outside the timed loop.
bool have_words(benchmark::State& state) {
  if (!words().empty()) return true;
  state.SkipWithError(bench::gcide_missing("words").c_str());
  return false;
}

// The restricted edit distance of two byte strings (ASCII words), given up
// as soon as every entry of a row exceeds `limit`.
bool within(const std::string& a, const std::string& b, std::uint32_t limit, std::vector<std::uint32_t>* rows) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Each insertion or deletion changes the length by one, so the length gap is a lower bound on
  // the distance. The larger size comes first because the subtraction is unsigned.
  if ((n > m ? n - m : m - n) > limit) return false;
  // One buffer holds the three rows the recurrence needs. The caller passes it back in for each
  // word, so its capacity is reused.
  rows->assign(3 * (m + 1), 0);
  std::uint32_t* prev2 = rows->data();
  std::uint32_t* prev = prev2 + (m + 1);
  std::uint32_t* cur = prev + (m + 1);
  // Turning an empty prefix of `a` into j characters of `b` takes j insertions.
  for (std::size_t j = 0; j <= m; ++j) prev[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = static_cast<std::uint32_t>(i);
    std::uint32_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      std::uint32_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      // Swapping two adjacent characters costs one edit on top of the state two rows and two
      // columns back. For "ab" against "ba" this gives 0 + 1 = 1, where the three plain edits give
      // 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, prev2[j - 2] + 1);
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    // Stopping here is exact even with transpositions: a swap reaching the next row costs no less
    // than some cell of this row.
    if (row_min > limit) return false;
    std::uint32_t* spare = prev2;
    prev2 = prev;
    prev = cur;
    cur = spare;
  }
  // The rotation leaves the last finished row in `prev`; with an empty `a` that is still the
  // initial row.
  return prev[m] <= limit;
}

void BM_FuzzyAutomaton(benchmark::State& state) {
  if (!have_words(state)) return;
  const auto distance = static_cast<std::uint8_t>(state.range(0));
  // Fetched before the loop so that building the dictionary is not timed.
  const scrivel::termdict::TermDictionary& dict = dictionary();
  std::size_t q = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const DfaWrapper dfa(automaton_builder(distance, true).build_dfa(queries()[q++ % queries().size()], false));
    scrivel::termdict::TermStreamer<DfaWrapper> stream = dict.search(dfa).into_stream();
    while (stream.advance()) ++found;
  }
  state.counters["terms_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FuzzyAutomaton)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Times the automaton construction alone; the gap to BM_FuzzyAutomaton at the same distance is the
// cost of walking the dictionary.
void BM_FuzzyAutomatonBuild(benchmark::State& state) {
  if (!have_words(state)) return;
  const auto distance = static_cast<std::uint8_t>(state.range(0));
  std::size_t q = 0;
  for (auto _ : state) {
    const auto dfa = automaton_builder(distance, true).build_dfa(queries()[q++ % queries().size()], false);
    benchmark::DoNotOptimize(dfa.num_states());
  }
}
BENCHMARK(BM_FuzzyAutomatonBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The baseline: each iteration runs one query against the whole word list. Over equal query cycles
// its terms_per_query can be compared with BM_FuzzyAutomaton's.
void BM_FuzzyScan(benchmark::State& state) {
  if (!have_words(state)) return;
  const auto distance = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint32_t> rows;
  std::size_t q = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::string& query = queries()[q++ % queries().size()];
    for (const std::string& w : words()) found += within(w, query, distance, &rows) ? 1 : 0;
  }
  state.counters["terms_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FuzzyScan)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
