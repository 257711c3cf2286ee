// FST build and lookup speed on the distinct words of the GCIDE dictionary
// (Debian package dict-gcide): every maximal run of ASCII letters in the
// dictionary text, lower-cased, about 217,000 words.
//   build/<dir>/bench/fst_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/fst/fst.h"
#include "scrivel/fst/regex/regex.h"

namespace {

const std::vector<std::string>& words() { return bench::gcide_words(); }

// SkipWithError marks the benchmark as failed but does not leave the function, so each caller must
// return at once when this gives false.
bool have_words(benchmark::State& state) {
  if (!words().empty()) return true;
  state.SkipWithError(bench::gcide_missing("words").c_str());
  return false;
}

std::vector<std::uint8_t> build_fst() {
  scrivel::fst::MapBuilder b = scrivel::fst::MapBuilder::memory();
  // Each word's value is its position in the list, starting at 0.
  std::uint64_t ord = 0;
  for (const std::string& w : words()) b.insert(w, ord++);
  return b.into_inner();
}

void BM_FstBuild(benchmark::State& state) {
  if (!have_words(state)) return;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> fst = build_fst();
    bytes = fst.size();
    benchmark::DoNotOptimize(fst.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words().size()));
  state.counters["terms"] = static_cast<double>(words().size());
  state.counters["fst_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond);

// Each word once per iteration; in key order (neighbours share their path's
// nodes in cache) or scattered (as a query's terms arrive).
void lookup(benchmark::State& state, bool scattered) {
  if (!have_words(state)) return;
  const scrivel::fst::Fst fst(build_fst());
  std::vector<const std::string*> order;
  // Pointers into the shared word list are reordered instead of the strings, so the list itself
  // stays in key order.
  for (const std::string& w : words()) order.push_back(&w);
  if (scattered) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Only swaps are made, so each word still appears exactly once. The partner index comes from
      // a multiplication and a remainder, with no random generator, so the scattered order is the
      // same in every run over the same words.
      std::swap(order[i], order[(i * 2654435761u) % order.size()]);
    }
  }
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // The result is dereferenced without a test because the map was built from these same words.
    // The sum gives the lookups a used result, so the compiler cannot drop them.
    for (const std::string* w : order) sum += *fst.get(*w);
    benchmark::DoNotOptimize(sum);
  }
  // The inverted rate below divides elapsed time by this count: 2 passes over 1000 words in 1 ms
  // give 500n.
  const auto n = static_cast<double>(state.iterations() * order.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  // Seconds per term, shown with its SI prefix (e.g. 250n).
  state.counters["per_term"] =
      benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FstLookupSorted(benchmark::State& state) { lookup(state, false); }
BENCHMARK(BM_FstLookupSorted)->Unit(benchmark::kMillisecond);

void BM_FstLookupScattered(benchmark::State& state) { lookup(state, true); }
BENCHMARK(BM_FstLookupScattered)->Unit(benchmark::kMillisecond);

void BM_FstStreamAll(benchmark::State& state) {
  if (!have_words(state)) return;
  const scrivel::fst::Fst fst(build_fst());
  for (auto _ : state) {
    // Reading uses a stream up, so each pass opens a new one over the unbounded range.
    auto s = fst.range().into_stream();
    std::size_t n = 0;
    while (s.next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words().size()));
}
BENCHMARK(BM_FstStreamAll)->Unit(benchmark::kMillisecond);

void BM_FstRegexSearch(benchmark::State& state) {
  if (!have_words(state)) return;
  const scrivel::fst::Fst fst(build_fst());
  // The pattern is compiled once, outside the loop, so its cost is not in the search time.
  const scrivel::fst::regex::Regex re("(re|un)[a-z]*ing");
  std::size_t matched = 0;
  for (auto _ : state) {
    auto s = fst.search(re).into_stream();
    // Restarting the count each pass makes the counter report the matches of one search, not a
    // total over all iterations.
    matched = 0;
    while (s.next()) ++matched;
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_FstRegexSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
