// Segment files and merges of the HNSW engine: reopening a saved engine
// against rebuilding it, merge throughput, and search QPS while a background
// merge runs.
//
// Usage: segments_bench [vectors=200000] [dimensions=128] [dir=/tmp/segments_bench]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/hnsw/segment_manager.h"

using namespace ruvonex::vector::hnsw::segment_manager;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident set size in MiB, from /proc.
double rss_mib() {
  // The first two numbers in statm are the total and the resident size, both in pages, so the
  // total is read only to reach the second. If the file cannot be read, both stay 0 and the result
  // is 0.
  std::ifstream status("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  status >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The vectors lie one after another in a single buffer: vector i is the d floats from i * d, which
// is how main and qps slice it.
std::vector<float> random_vectors(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * d);
  for (float& x : out) x = normal(rng);
  return out;
}

// Single-threaded searches per second over `queries` until `stop` or `limit`.
double qps(const PublishedSegmentView& view, const std::vector<float>& queries, std::size_t d,
           std::size_t limit, const std::atomic<bool>* stop = nullptr) {
  const auto start = Clock::now();
  std::size_t done = 0;
  // The buffer must hold at least one whole query, since nq is the divisor of the wrap-around
  // below.
  const std::size_t nq = queries.size() / d;
  while (done < limit && (stop == nullptr || !stop->load())) {
    // The queries are reused in turn: with 1,000 of them and a limit of 3,000, each runs three
    // times. The last two arguments are k and ef.
    view.search(std::span(queries.data() + (done % nq) * d, d), 10, 100);
    ++done;
  }
  return static_cast<double>(done) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const std::filesystem::path dir = argc > 3 ? argv[3] : "/tmp/segments_bench";
  // The folder is deleted with everything in it, here and again at the end, so the third argument
  // must name one whose contents can be lost.
  std::filesystem::remove_all(dir);

  const std::vector<float> data = random_vectors(n, d, 1);
  // A seed other than the data's keeps the queries from being copies of the first stored vectors.
  const std::vector<float> queries = random_vectors(1000, d, 2);
  // These spans point into data, which must stay alive and unresized while they are in use.
  std::vector<std::span<const float>> vectors;
  std::vector<std::uint32_t> slots;
  for (std::size_t i = 0; i < n; ++i) {
    vectors.emplace_back(data.data() + i * d, d);
    slots.push_back(static_cast<std::uint32_t>(i));
  }
  const SegmentConfig config = SegmentConfig::new_config(d).with_capacity(n);
  std::printf("engine: %zu x %zu, m 16, ef_construction 100\n", n, d);

  // Build and save.
  auto t = Clock::now();
  SegmentManager built = SegmentManager::build_parallel_with_slots_from_refs(config, vectors, slots);
  // The flush is counted in the build time, before the clock restarts for the save.
  built.flush();
  const double build_s = seconds_since(t);
  t = Clock::now();
  built.save(dir);
  const double save_s = seconds_since(t);
  std::printf("build %.2f s, save %.2f s\n", build_s, save_s);

  // Reopen.
  const double rss_before = rss_mib();
  t = Clock::now();
  // The built engine is still alive here and already part of rss_before, so the printed difference
  // is the growth during the load. It is read before the first search, and memory that searches
  // touch later is not in it.
  SegmentManager loaded = SegmentManager::load_mmap(dir);
  const double load_s = seconds_since(t);
  std::printf("load_mmap %.3f s (%.2f%% of build), resident +%.0f MiB after load\n", load_s,
              100.0 * load_s / build_s, rss_mib() - rss_before);
  const double idle_loaded = qps(*loaded.read_view(), queries, d, 3000);
  std::printf("search QPS on the loaded engine (1 thread, k 10, ef 100): %.0f\n", idle_loaded);

  // Merge throughput: the saved engine cut into two halves, merged by optimize.
  {
    merge::MergePolicy never;
    // With thresholds no segment count reaches, the two halves stay apart until optimize is
    // called, so the whole merge falls inside the timed part.
    never.min_segments = never.max_segments = SIZE_MAX;
    SegmentManager halves = SegmentManager::with_merge_policy(config, never);
    const std::size_t half = n / 2;
    halves.insert_batch_parallel_from_refs(std::span(vectors).subspan(0, half), std::span(slots).subspan(0, half));
    // The second half takes the remainder when n is odd: 200,001 vectors split into 100,000 and
    // 100,001.
    halves.insert_batch_parallel_from_refs(std::span(vectors).subspan(half), std::span(slots).subspan(half));
    t = Clock::now();
    const auto stats = halves.optimize();
    const double merge_s = seconds_since(t);
    std::printf("synchronous merge of 2 segments: %zu vectors in %.2f s = %.0f vectors/s\n",
                stats.vectors_reordered, merge_s, static_cast<double>(stats.vectors_reordered) / merge_s);
  }

  // Search QPS idle and while a background merge of two halves runs.
  {
    SegmentManager m = SegmentManager::create(config);
    const std::size_t half = n / 2;
    merge::MergePolicy never;
    never.min_segments = never.max_segments = SIZE_MAX;
    SegmentManager idle = SegmentManager::with_merge_policy(config, never);
    idle.insert_batch_parallel_from_refs(std::span(vectors).subspan(0, half), std::span(slots).subspan(0, half));
    idle.insert_batch_parallel_from_refs(std::span(vectors).subspan(half), std::span(slots).subspan(half));
    // The idle figure is taken before anything is inserted into m, whose background merge would
    // otherwise compete for the processor.
    const double idle_qps = qps(*idle.read_view(), queries, d, 3000);
    m.insert_batch_parallel_from_refs(std::span(vectors).subspan(0, half), std::span(slots).subspan(0, half));
    m.insert_batch_parallel_from_refs(std::span(vectors).subspan(half), std::span(slots).subspan(half));
    const auto view = m.read_view();  // two segments; the merge runs in the background
    const double busy_qps = qps(*view, queries, d, 3000);
    t = Clock::now();
    // This waits for whatever is left of the merge. A time near zero means it ended during the
    // searches or before them, so the busy figure then also covers searches with no merge running.
    m.drain_pending_merge();
    std::printf("search QPS over 2 segments: idle %.0f, during a background merge %.0f (merge finished %.2f s later)\n",
                idle_qps, busy_qps, seconds_since(t));
  }
  // The loaded engine is still in scope; on Linux, files removed while mapped stay readable until
  // they are unmapped.
  std::filesystem::remove_all(dir);
  return 0;
}
