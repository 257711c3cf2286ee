// Times the whole-graph build alone and reports what it gives: build seconds
// on the given thread counts, the graph's mean level-0 degree, recall@10 at a
// few ef values and the peak resident memory of the process.
//
//   hnsw_build_bench --base B.npy --queries Q.npy [--gt GT.npy] --metric l2|ip|cosine
//                    [--threads 1,8] [--m 16] [--ef-construction 100] [--queries-used N]
//
// Without --gt (or for a metric the file was not made for) the truth is
// computed here by brute force on all cores.
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench/npy.h"
#include "src/vector/hnsw/index.h"

namespace {

using ruvonex::types::Metric;
using ruvonex::vector::hnsw::index::HNSWIndex;
using ruvonex::vector::hnsw::types::HNSWParams;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Peak resident memory of the process in KiB, from the kernel's high-water mark. In a line such as
// "VmHWM:   123456 kB", stol skips the leading blanks and stops before the unit, giving 123456.
// Where /proc does not exist the result is 0.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The resident memory at this moment, read in the same way; main uses it as the baseline to
// subtract from the peak.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Splits a comma-separated list, so "1,8" gives {1, 8}. An item that does not start with a number
// makes stoull throw.
std::vector<std::size_t> parse_list(const std::string& s) {
  std::vector<std::size_t> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoull(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base_path, query_path, gt_path, metric_name = "l2";
  std::vector<std::size_t> threads = {1};
  HNSWParams params;
  params.m = 16;
  params.ef_construction = 100;
  std::size_t queries_used = 1000;
  // Arguments come as name and value pairs; unknown names are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--base") base_path = value;
    else if (flag == "--queries") query_path = value;
    else if (flag == "--gt") gt_path = value;
    else if (flag == "--metric") metric_name = value;
    else if (flag == "--threads") threads = parse_list(value);
    else if (flag == "--m") params.m = std::stoull(value);
    else if (flag == "--ef-construction") params.ef_construction = std::stoull(value);
    else if (flag == "--queries-used") queries_used = std::stoull(value);
  }
  // Any name other than "ip" or "cosine" selects L2.
  const Metric metric = metric_name == "ip" ? Metric::InnerProduct
                        : metric_name == "cosine" ? Metric::Cosine
                                                  : Metric::L2;
  const auto base = ruvonex::bench::read_npy<float>(base_path);
  const auto queries = ruvonex::bench::read_npy<float>(query_path);
  const std::size_t dim = base.cols;
  const std::size_t nq = std::min(queries_used, queries.rows);
  // Ten neighbour ids per query, stored flat: query q owns the slots from q * 10 up to q * 10 +
  // 10.
  std::vector<std::int32_t> truth(nq * 10);
  if (!gt_path.empty()) {
    const auto gt = ruvonex::bench::read_npy<std::int32_t>(gt_path);
    // Only the first ten columns are used, so the file may hold more but not fewer, and it needs a
    // row for each query used.
    for (std::size_t q = 0; q < nq; ++q) std::copy_n(gt.row(q), 10, truth.data() + q * 10);
  } else {
    // Each task has its own candidate list and writes only its query's ten slots, so no locking is
    // needed.
    tbb::parallel_for(std::size_t{0}, nq, [&](std::size_t q) {
      std::vector<std::pair<float, std::int32_t>> all(base.rows);
      for (std::size_t i = 0; i < base.rows; ++i) {
        all[i] = {ruvonex::types::distance_for_comparison(metric, queries.row(q), base.row(i), dim),
                  static_cast<std::int32_t>(i)};
      }
      // Needs at least ten base rows. Equal distances are ordered by row number.
      std::partial_sort(all.begin(), all.begin() + 10, all.end());
      for (std::size_t j = 0; j < 10; ++j) truth[q * 10 + j] = all[j].second;
    });
  }
  std::vector<std::span<const float>> refs;
  // These are views, not copies, so `base` must stay alive through the builds below.
  for (std::size_t i = 0; i < base.rows; ++i) refs.emplace_back(base.row(i), dim);

  // Taken once the vectors, truth and views are in memory, so the figure printed later leaves them
  // out.
  const long rss_before = rss_kib();
  for (const std::size_t t : threads) {
    // Holds for this whole pass, so it limits the build to t threads and is lifted before the next
    // count.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, t);
    const auto start = Clock::now();
    HNSWIndex index = HNSWIndex::build_parallel_from_refs(dim, params, metric, false, refs);
    const double seconds = since(start);
    double degree = 0;
    // Sums the level-0 neighbour lists. A change in this mean shows that a builder change altered
    // the graph and not just its speed.
    for (std::uint32_t n = 0; n < index.storage().len(); ++n) degree += double(index.storage().neighbors(n).size());
    // The peak is a high-water mark for the whole process and does not fall between passes: with
    // `--threads 1,8` the second line shows the higher peak so far.
    std::printf("%s n=%zu threads=%zu build %.2f s, mean level-0 degree %.2f, peak RSS above data %.0f MiB\n",
                metric_name.c_str(), base.rows, t, seconds, degree / double(base.rows),
                double(peak_rss_kib() - rss_before) / 1024.0);
    // The same graph is searched at each ef, so recall differences between these lines come from
    // the search width alone.
    for (const std::size_t ef : {10, 16, 24, 32, 48, 64, 128}) {
      std::size_t hits = 0;
      const auto qs = Clock::now();
      for (std::size_t q = 0; q < nq; ++q) {
        const auto found = index.search({queries.row(q), dim}, 10, ef);
        for (const auto& h : found) {
          // Looks the id up among this query's own ten true neighbours; for q = 3 those are slots
          // 30 to 39. A returned id adds at most one hit.
          hits += std::count(truth.begin() + std::ptrdiff_t(q * 10), truth.begin() + std::ptrdiff_t(q * 10 + 10),
                             static_cast<std::int32_t>(h.id));
        }
      }
      // Recall divides by ten neighbours for each query. The QPS time runs from before the first
      // search and includes counting the hits.
      std::printf("  ef %3zu recall@10 %.4f  %.0f QPS\n", ef, double(hits) / double(nq * 10),
                  double(nq) / since(qs));
    }
  }
  return 0;
}
