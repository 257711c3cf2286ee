// Analysis speed on the text of the GCIDE dictionary (Debian package
// dict-gcide, about 40 MB, nearly all ASCII), cut at blank lines into about
// 250,000 values the way an indexer sees field values: one token stream per
// value, every token read. Reported as bytes of source text per second.
//   build/<dir>/bench/tokenizer_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "scrivel/tokenizer/tokenizer_manager.h"

namespace {

constexpr const char* GCIDE = "/usr/share/dictd/gcide.dict.dz";

struct Corpus {
  std::string text;
  std::vector<std::string_view> values;
};

const Corpus& corpus() {
  static const Corpus loaded = [] {
    Corpus out;
    if (std::FILE* probe = std::fopen(GCIDE, "rb")) {
      std::fclose(probe);
    } else {
      return out;
    }
    std::FILE* in = popen((std::string("zcat ") + GCIDE).c_str(), "r");
    if (!in) return out;
    char buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) out.text.append(buf, n);
    pclose(in);
    const std::string_view text = out.text;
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
    state.SkipWithError("GCIDE text not found: install dict-gcide (/usr/share/dictd/gcide.dict.dz)");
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
