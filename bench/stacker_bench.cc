// Arena hash map inserts: distinct keys into a growing map, then updates of
// the keys already there, as the postings writer does per token.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "scrivel/stacker/arena_hashmap.h"
#include "src/base/bytes.h"

namespace {

using scrivel::stacker::ArenaHashMap;

// A key is 3 to 12 random letters followed by a number of 1 to 6 digits, so lengths run from 4 to
// 18 bytes.
std::vector<std::string> make_keys(std::size_t n) {
  std::mt19937_64 rng(1);
  std::vector<std::string> keys(n);
  for (auto& k : keys) {
    const std::size_t len = 3 + rng() % 10;
    for (std::size_t i = 0; i < len; ++i) k.push_back(static_cast<char>('a' + rng() % 26));
    k += std::to_string(rng() % 1000000);
  }
  return keys;
}

using ruvonex::base::bytes_of;

// An empty value means the key is new and starts at 1; a key seen twice before goes from 2 to 3.
std::uint32_t count_up(std::optional<std::uint32_t> v) { return v ? *v + 1 : 1; }

void BM_InsertDistinct(benchmark::State& state) {
  const auto keys = make_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh map in each iteration makes every pass pay for growth from empty, and for freeing
    // the map at the end.
    ArenaHashMap map;
    for (const auto& k : keys) map.mutate_or_create<std::uint32_t>(bytes_of(k), count_up);
    benchmark::DoNotOptimize(map.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}

void BM_UpdateExisting(benchmark::State& state) {
  const auto keys = make_keys(static_cast<std::size_t>(state.range(0)));
  ArenaHashMap map;
  // This untimed pass creates all the keys, so the timed loop only finds entries and raises their
  // counts, without growing the map.
  for (const auto& k : keys) map.mutate_or_create<std::uint32_t>(bytes_of(k), count_up);
  for (auto _ : state) {
    for (const auto& k : keys) map.mutate_or_create<std::uint32_t>(bytes_of(k), count_up);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}

}  // namespace

// The argument is the number of keys, so the two sizes compare a small map with one a hundred
// times larger.
BENCHMARK(BM_InsertDistinct)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateExisting)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
