// Analysis speed on the text of the GCIDE dictionary (Debian package
// dict-gcide, about 40 MB, nearly all ASCII), cut at blank lines into about
// 250,000 values the way an indexer sees field values: one token stream per
// value, every token read. Reported as bytes of source text per second.
//   build/<dir>/bench/tokenizer_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bench/gcide.h"
#include "scrivel/tokenizer/tokenizer_manager.h"

namespace {

struct Corpus {
  std::string_view text;
  std::vector<std::string_view> values;
};

const Corpus& corpus() {
  static const Corpus loaded = [] {
    Corpus out;
    const std::string_view text = out.text = bench::gcide_text();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find("\n\n", start), text.size());
      if (end > start) out.values.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return out;
  }();
  return loaded;
}

void analyze(benchmark::State& state, const char* analyzer_name) {
  const Corpus& input = corpus();
  if (input.values.empty()) {
    state.SkipWithError(bench::gcide_missing("text").c_str());
    return;
  }
  auto analyzer = *scrivel::tokenizer::TokenizerManager().get(analyzer_name);
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const std::string_view value : input.values) {
      auto stream = analyzer.token_stream(value);
      while (stream.advance()) {
        benchmark::DoNotOptimize(stream.token().text.data());
        ++tokens;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

BENCHMARK_CAPTURE(analyze, default, "default")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(analyze, en_stem, "en_stem")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(analyze, whitespace, "whitespace")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
