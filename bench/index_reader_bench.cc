// The index reader: taking a searcher (alone and while another thread
// reloads without pause), and a reload over 1, 10 and 100 segments in memory
// and on disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "scrivel/index/index.h"
#include "scrivel/reader/index_reader.h"
#include "scrivel/reader/segment_testing.h"
#include "src/base/base_testing.h"

namespace {

using namespace scrivel;

// Times searcher() and reload() on a reader over an index of small synthetic segments, held in
// memory or in a temporary folder. Each benchmark builds its own index and reader before its timed
// loop, so that setup stays out of the results. In the contended case a second thread shares the
// reader by reference, and it has to be joined before the reader goes out of scope.
schema::Schema bench_schema() {
  schema::SchemaBuilder builder;
  builder.add_text_field("text", schema::TextOptions().set_stored().set_indexing_options(
                                     schema::TextFieldIndexing().set_index_option(schema::IndexRecordOption::WithFreqs)));
  return builder.build();
}

// An index of `num_segments` committed segments of 100 documents.
index::Index make_index(std::size_t num_segments, const ruvonex::base::testing::TempDir* dir) {
  index::IndexBuilder builder;
  builder.schema(bench_schema());
  // A null dir selects memory. Otherwise only the path is taken, so the caller keeps the TempDir
  // alive as long as the index.
  const index::Index index = dir ? builder.create_in_dir(dir->path().string()) : builder.create_in_ram();
  std::vector<index::SegmentMeta> segments;
  for (std::size_t i = 0; i < num_segments; ++i) {
    reader::testing::SegmentFilesWriter writer(index, 100);
    // Field 0 is the only field bench_schema adds, so a change to the schema has to be matched
    // here.
    writer.add_field(schema::Field(0), 100, {{"t", termdict::TermInfo{100, {0, 0}, {0, 0}}}});
    segments.push_back(writer.finish());
  }
  reader::testing::commit(index, segments, 1);
  return index;
}

reader::IndexReader manual_reader(const index::Index& index) {
  return reader::IndexReaderBuilder(index).reload_policy(reader::ReloadPolicy::Manual).try_into();
}

void BM_Searcher(benchmark::State& state) {
  const index::Index index = make_index(10, nullptr);
  const reader::IndexReader reader = manual_reader(index);
  // The returned searcher is a temporary, so its destruction is timed along with its creation.
  for (auto _ : state) benchmark::DoNotOptimize(reader.searcher());
}
BENCHMARK(BM_Searcher);

// Latency of searcher() while another thread reloads without pause; reports
// the median and the 99th percentile of single calls.
void BM_SearcherDuringReloads(benchmark::State& state) {
  const index::Index index = make_index(10, nullptr);
  const reader::IndexReader reader = manual_reader(index);
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> reloads = 0;
  std::thread reloader([&] {
    // Relaxed order is enough, as the flag guards no other data and join() does the synchronizing.
    while (!stop.load(std::memory_order_relaxed)) {
      reader.reload();
      reloads.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::int64_t> samples;
  // Room for 1,048,576 samples is reserved up front, so recording never reallocates during the
  // run. Once the vector is full, the later ones of the 2,000,000 iterations still run but are not
  // recorded.
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reader.searcher());
    const auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back((end - start).count());
  }
  // The flag has to be set before join(), or the reloader would loop forever.
  stop = true;
  reloader.join();
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
  // Multiplying before dividing keeps the integer index exact: 1,048,576 samples give index
  // 1,038,090.
  state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  state.counters["reloads"] = static_cast<double>(reloads.load());
}
BENCHMARK(BM_SearcherDuringReloads)->Iterations(2'000'000);

void BM_Reload(benchmark::State& state) {
  const bool on_disk = state.range(1) != 0;
  // Declared before the index and reader, so it is destroyed after them.
  ruvonex::base::testing::TempDir dir;
  const index::Index index = make_index(static_cast<std::size_t>(state.range(0)), on_disk ? &dir : nullptr);
  const reader::IndexReader reader = manual_reader(index);
  // Nothing is committed between iterations, so each reload meets the same segments.
  for (auto _ : state) reader.reload();
  state.SetLabel(on_disk ? "mmap" : "ram");
}
BENCHMARK(BM_Reload)->ArgsProduct({{1, 10, 100}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
