// Builds our HNSW index and hnswlib's on the same vectors in one process and
// compares recall@10, single-query QPS on one thread, build times and memory.
//
//   hnsw_bench --data DIR [--synthetic N] [--single-limit N] [--queries N]
//              [--metrics cosine,l2,ip] [--filtered 0|1] [--build-only R [--peer 0|1] [--threads T]]
//
// After the in-memory sweep, our index is saved as a segment file and swept
// again mapped from disk, as a reopened store searches it.
//
// DIR holds words100 (base.npy, queries.npy, gt_{cosine,l2,ip}.npy). The
// synthetic set is N clustered 128-dimensional vectors generated here, with
// exact ground truth computed by brute force on all cores.
#include <hnswlib/hnswlib.h>
#include <unistd.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/npy.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/segment.h"

namespace {

using ruvonex::types::Metric;
using ruvonex::vector::hnsw::index::HNSWIndex;
using ruvonex::vector::hnsw::segment::FrozenSegment;
using ruvonex::vector::hnsw::types::HNSWParams;

using Clock = std::chrono::steady_clock;
// Seconds elapsed since `t`, on a steady clock that wall-clock adjustments do not disturb.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Vectors are stored row after row in flat arrays, so `dim` must be set before n(), q(), row() or
// query() is used. A row's index doubles as its id in `truth`, where a negative entry means that
// there is no such neighbour.
struct Dataset {
  std::string name;
  Metric metric;
  std::size_t dim = 0;
  std::vector<float> base;     // n × dim
  std::vector<float> queries;  // q × dim
  std::vector<std::int32_t> truth;  // q × truth_k
  std::size_t truth_k = 0;
  std::size_t n() const { return base.size() / dim; }
  std::size_t q() const { return queries.size() / dim; }
  const float* row(std::size_t i) const { return base.data() + i * dim; }
  const float* query(std::size_t i) const { return queries.data() + i * dim; }
};

std::vector<float> normalized(const std::vector<float>& v, std::size_t dim) {
  std::vector<float> out(v);
  for (std::size_t i = 0; i < out.size(); i += dim) {
    // The squares are summed in double to limit rounding error over many dimensions.
    double s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += double(out[i + j]) * out[i + j];
    // A zero vector has no direction and stays zero instead of becoming NaN. For (3, 4), s is 25
    // and inv is 0.2, giving (0.6, 0.8).
    const float inv = s > 0 ? float(1.0 / std::sqrt(s)) : 0.0f;
    for (std::size_t j = 0; j < dim; ++j) out[i + j] *= inv;
  }
  return out;
}

// Exact top-k under the metric, in parallel over queries.
std::vector<std::int32_t> brute_force(const Dataset& d, std::size_t k,
                                      const std::function<bool(std::size_t)>& keep) {
  // Slots stay at -1 when `keep` passes fewer than k rows, and recall_of leaves those out of its
  // total.
  std::vector<std::int32_t> out(d.q() * k, -1);
  // Each query writes only its own k slots of `out`, so the tasks need no lock. `keep` is called
  // from several threads at once and must tolerate that.
  tbb::parallel_for(std::size_t{0}, d.q(), [&](std::size_t qi) {
    std::vector<std::pair<float, std::int32_t>> all;
    all.reserve(d.n());
    for (std::size_t i = 0; i < d.n(); ++i) {
      if (!keep(i)) continue;
      all.emplace_back(ruvonex::types::distance_for_comparison(d.metric, d.query(qi), d.row(i), d.dim),
                       static_cast<std::int32_t>(i));
    }
    const std::size_t m = std::min(k, all.size());
    // Only the first m places need sorting. Pairs compare by distance and then by row number, so
    // equal distances resolve to the lower row and the truth is reproducible.
    std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(m), all.end());
    for (std::size_t j = 0; j < m; ++j) out[qi * k + j] = all[j].second;
  });
  return out;
}

// Recall is pooled over all queries rather than averaged per query. With truth {5, 9, -1, -1}, k =
// 4 and found {9, 7}, one of two real neighbours is hit, which gives 0.5.
double recall_of(const std::vector<std::vector<std::uint32_t>>& found, const std::vector<std::int32_t>& truth,
                 std::size_t truth_k, std::size_t k) {
  std::size_t hit = 0, total = 0;
  for (std::size_t q = 0; q < found.size(); ++q) {
    for (std::size_t j = 0; j < k; ++j) {
      const std::int32_t t = truth[q * truth_k + j];
      if (t < 0) continue;
      ++total;
      hit += std::count(found[q].begin(), found[q].end(), std::uint32_t(t)) > 0;
    }
  }
  // With no true neighbour at all there was nothing to miss, so recall counts as full.
  return total ? double(hit) / double(total) : 1.0;
}

struct Point {
  std::size_t ef;
  double recall;
  double qps;
};

// QPS of `curve` interpolated at the given recall (0 when it never gets there).
double qps_at(const std::vector<Point>& curve, double recall) {
  for (std::size_t i = 0; i < curve.size(); ++i) {
    if (curve[i].recall >= recall) {
      // The first point already reaches the recall and has no predecessor to interpolate from, so
      // its speed is taken as it is.
      if (i == 0) return curve[0].qps;
      const auto& a = curve[i - 1];
      const auto& b = curve[i];
      // Linear interpolation between the last point below the target and the first one at or above
      // it. For 0.95 between (0.90, 1000 QPS) and (0.98, 600 QPS), t is 0.625 and the result 750
      // QPS. The floor on the divisor guards against a near-zero gap in recall.
      const double t = (recall - a.recall) / std::max(1e-9, b.recall - a.recall);
      return a.qps + t * (b.qps - a.qps);
    }
  }
  return 0.0;
}

// Both indexes are swept over this one list, so points with the same position in two curves share
// an ef; the printing code pairs them by position. Keep it ascending, as qps_at looks for the
// first point that reaches a recall.
const std::vector<std::size_t> EF_SWEEP = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 320};

// Runs the query set once per ef on the calling thread and gives one point for each. `search`
// returns row ids, which is what lets one function measure both libraries against the same truth.
std::vector<Point> sweep(const Dataset& d, const std::function<std::vector<std::uint32_t>(const float*, std::size_t)>& search) {
  std::vector<Point> curve;
  for (std::size_t ef : EF_SWEEP) {
    std::vector<std::vector<std::uint32_t>> found(d.q());
    for (std::size_t q = 0; q < std::min<std::size_t>(d.q(), 50); ++q) search(d.query(q), ef);  // warm both sides alike
    const auto t = Clock::now();
    for (std::size_t q = 0; q < d.q(); ++q) found[q] = search(d.query(q), ef);
    // The clock is read before recall is computed, so checking the answers does not count as
    // search time.
    const double elapsed = since(t);
    curve.push_back({ef, recall_of(found, d.truth, d.truth_k, 10), double(d.q()) / elapsed});
  }
  return curve;
}

// The index uses its space's distance function and parameters, so the space must outlive it:
// members are destroyed in reverse order, so the index goes first. Holding the space by pointer
// also keeps its address fixed when the struct is moved.
struct HnswlibIndex {
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  std::vector<float> normalized_base;  // cosine: hnswlib's inner product over unit vectors
};

// Builds the peer index with row numbers as labels, so its answers can be checked against `truth`
// directly.
HnswlibIndex build_hnswlib(const Dataset& d, std::size_t threads) {
  HnswlibIndex h;
  const float* base = d.base.data();
  if (d.metric == Metric::L2) {
    h.space = std::make_unique<hnswlib::L2Space>(d.dim);
  } else {
    // hnswlib's inner-product distance is one minus the dot product. Over unit vectors that is the
    // cosine distance, so the cosine case only needs its base normalised first.
    h.space = std::make_unique<hnswlib::InnerProductSpace>(d.dim);
    if (d.metric == Metric::Cosine) {
      h.normalized_base = normalized(d.base, d.dim);
      base = h.normalized_base.data();
    }
  }
  // The arguments after the capacity are M = 16, ef_construction = 100 and the random seed 42. The
  // capacity is exactly n, so nothing beyond the dataset can be added.
  h.index = std::make_unique<hnswlib::HierarchicalNSW<float>>(h.space.get(), d.n(), 16, 100, 42);
  auto add = [&](std::size_t i) { h.index->addPoint(base + i * d.dim, i); };
  if (threads <= 1) {
    for (std::size_t i = 0; i < d.n(); ++i) add(i);
  } else {
    // The first point goes in alone so that the parallel inserts find an entry point to start
    // from.
    add(0);
    tbb::parallel_for(std::size_t{1}, d.n(), add);
  }
  return h;
}

// Takes no thread count: callers limit the build by holding a tbb::global_control around it. `vs`
// only points into d.base, so the dataset must stay in place during the build.
HNSWIndex build_ours(const Dataset& d, bool sq8 = false) {
  std::vector<std::span<const float>> vs;
  vs.reserve(d.n());
  for (std::size_t i = 0; i < d.n(); ++i) vs.emplace_back(d.row(i), d.dim);
  return HNSWIndex::build_parallel_from_refs(d.dim, HNSWParams{}, d.metric, sq8, vs);
}

std::size_t hnswlib_bytes(const HnswlibIndex& h, std::size_t n) {
  // This per-element block holds the vector, its label and its level-0 links.
  std::size_t bytes = n * h.index->size_data_per_element_;
  for (std::size_t i = 0; i < n; ++i) {
    // Links above level 0 are allocated separately, one block for each level: an element whose top
    // level is 2 adds two blocks.
    if (h.index->element_levels_[i] > 0) bytes += h.index->size_links_per_element_ * h.index->element_levels_[i];
  }
  return bytes;
}

void print_curves(const std::vector<Point>& ours, const std::vector<Point>& theirs) {
  std::printf("  %5s | %9s %10s | %9s %10s | %s\n", "ef", "recall", "QPS", "hnswlib", "QPS", "ours/hnswlib at our recall");
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // The peer's speed is read at the recall we reached, not at the same ef, because equal ef does
    // not mean equal quality. A result of 0 means that its curve never gets there.
    const double peer = qps_at(theirs, ours[i].recall);
    std::printf("  %5zu | %9.4f %10.0f | %9.4f %10.0f | %s\n", ours[i].ef, ours[i].recall, ours[i].qps,
                theirs[i].recall, theirs[i].qps,
                peer > 0 ? (std::to_string(ours[i].qps / peer).substr(0, 5) + "x").c_str() : "peer never reaches it");
  }
}

// Declared ahead because run_ann calls both before their definitions. run_reopened takes the index
// by value, since saving it consumes it.
void run_reopened(const Dataset& d, HNSWIndex ours, const std::vector<Point>& theirs_curve);
void run_filtered(const Dataset& d, const HNSWIndex& ours);

// Build times only, ours against hnswlib's, each the best of `repeats`; for
// profiling and quick comparisons of builder changes.
void run_builds(const Dataset& d, std::size_t repeats, bool peer, std::size_t only_threads) {
  // Keeps the fastest run, the one least disturbed by other load. The built index is dropped
  // inside the timed call, so tearing it down counts for both libraries.
  auto best = [&](const std::function<void()>& build) {
    double b = 1e30;
    for (std::size_t r = 0; r < repeats; ++r) {
      const auto t = Clock::now();
      build();
      b = std::min(b, since(t));
    }
    return b;
  };
  std::vector<std::size_t> counts{only_threads};
  // Zero means no particular count was asked for: time all cores, then a single thread.
  if (only_threads == 0) counts = {std::thread::hardware_concurrency(), 1};
  for (const std::size_t threads : counts) {
    // The cap holds until the end of this loop pass and covers TBB work in both builds.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const double ours = best([&] { build_ours(d); });
    // Without the peer its time is left at 0, and the ratio is printed as 0 instead of being
    // divided by it.
    const double theirs = peer ? best([&] { build_hnswlib(d, threads); }) : 0.0;
    std::printf("%s %s build on %zu threads: ours %.3f s, hnswlib %.3f s (ours/hnswlib %.2fx)\n",
                d.name.c_str(), std::string(ruvonex::types::metric_name(d.metric)).c_str(), threads, ours,
                theirs, peer ? ours / theirs : 0.0);
  }
}

// Builds both indexes, sweeps them over the same queries and prints the comparison. The parallel
// builds come first and their graphs serve the searches below; the single-thread builds are only
// timed.
void run_ann(const Dataset& d, std::size_t single_limit, bool filtered) {
  std::printf("\n== %s (%s): %zu vectors of %zu dims, %zu queries\n", d.name.c_str(),
              std::string(ruvonex::types::metric_name(d.metric)).c_str(), d.n(), d.dim, d.q());
  const std::size_t cores = std::thread::hardware_concurrency();
  double ours_par, theirs_par;
  auto t = Clock::now();
  HNSWIndex ours = build_ours(d);
  ours_par = since(t);
  t = Clock::now();
  HnswlibIndex theirs = build_hnswlib(d, cores);
  theirs_par = since(t);
  std::printf("  build on %zu cores: ours %.2f s, hnswlib %.2f s (ratio %.2fx)\n", cores, ours_par,
              theirs_par, theirs_par / ours_par);
  // Single-thread builds of a large set take long, so they run only up to this many vectors.
  if (d.n() <= single_limit) {
    double ours_one, theirs_one;
    {
      // Limits our build to one thread until the end of this block. hnswlib needs no such cap
      // below, because with threads = 1 it inserts in a plain loop.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      t = Clock::now();
      HNSWIndex single = build_ours(d);
      ours_one = since(t);
    }
    t = Clock::now();
    HnswlibIndex single_theirs = build_hnswlib(d, 1);
    theirs_one = since(t);
    std::printf("  build on 1 thread: ours %.2f s, hnswlib %.2f s (ratio %.2fx); our parallel speed-up %.2fx on %zu cores (%.2f x cores)\n",
                ours_one, theirs_one, theirs_one / ours_one, ours_one / ours_par, cores,
                ours_one / ours_par / double(cores));
  }
  std::printf("  bytes per vector: ours %.0f, hnswlib %.0f\n",
              double(ours.storage().memory_usage()) / double(d.n()),
              double(hnswlib_bytes(theirs, d.n())) / double(d.n()));

  // Cosine queries are normalised once, before the sweep, so hnswlib's timing does not include
  // that work.
  std::vector<float> qnorm = d.metric == Metric::Cosine ? normalized(d.queries, d.dim) : d.queries;
  auto ours_curve = sweep(d, [&](const float* q, std::size_t ef) {
    std::vector<std::uint32_t> ids;
    // An ef below the 10 results asked for would be too small, so it is raised to 10 on both
    // sides.
    for (const auto& h : ours.search({q, d.dim}, 10, std::max<std::size_t>(ef, 10))) ids.push_back(h.id);
    return ids;
  });
  auto theirs_curve = sweep(d, [&](const float* q, std::size_t ef) {
    theirs.index->setEf(std::max<std::size_t>(ef, 10));
    // sweep passes a pointer into d.queries, so its offset from the start finds the same query in
    // `qnorm`. Query 3 at 100 dimensions lies at offset 300 in both.
    const float* qq = d.metric == Metric::Cosine ? qnorm.data() + (q - d.queries.data()) : q;
    auto r = theirs.index->searchKnn(qq, 10);
    std::vector<std::uint32_t> ids(r.size());
    // searchKnn returns a heap with the farthest result on top, so filling from the back puts the
    // nearest first.
    for (std::size_t i = r.size(); i-- > 0;) {
      ids[i] = std::uint32_t(r.top().second);
      r.pop();
    }
    return ids;
  });
  print_curves(ours_curve, theirs_curve);
  for (double target : {0.9, 0.95, 0.99}) {
    const double a = qps_at(ours_curve, target), b = qps_at(theirs_curve, target);
    // A target that either curve never reaches gives 0 and is left out.
    if (a > 0 && b > 0) std::printf("  at recall@10 %.2f: ours %.0f QPS, hnswlib %.0f QPS, ratio %.2fx\n", target, a, b, a / b);
  }

  // The SQ8 variant is measured for L2 only, against the f32 curve from above.
  if (d.metric == Metric::L2) {
    HNSWIndex sq8 = build_ours(d, true);
    auto sq8_curve = sweep(d, [&](const float* q, std::size_t ef) {
      std::vector<std::uint32_t> ids;
      for (const auto& h : sq8.search({q, d.dim}, 10, std::max<std::size_t>(ef, 10))) ids.push_back(h.id);
      return ids;
    });
    std::printf("  SQ8 against f32 at equal ef (bytes per vector %.0f):\n",
                double(sq8.storage().memory_usage()) / double(d.n()));
    for (std::size_t i = 0; i < sq8_curve.size(); ++i) {
      std::printf("  %5zu | sq8 %.4f %8.0f QPS | f32 %.4f %8.0f QPS\n", sq8_curve[i].ef, sq8_curve[i].recall,
                  sq8_curve[i].qps, ours_curve[i].recall, ours_curve[i].qps);
    }
  }

  // The filtered run borrows the index, so it has to come before run_reopened, which takes it
  // over.
  if (filtered) run_filtered(d, ours);
  run_reopened(d, std::move(ours), theirs_curve);
}

// Our index saved and mapped back, swept against the same hnswlib curve.
void run_reopened(const Dataset& d, HNSWIndex ours, const std::vector<Point>& theirs_curve) {
  // The process id keeps simultaneous runs from writing to the same file.
  const std::string path = "/tmp/hnsw_bench_" + std::to_string(::getpid()) + ".bin";
  // The index moves into a temporary segment that is gone after this statement, so the sweep below
  // uses the mapped file and not the in-memory graph.
  FrozenSegment(std::move(ours), 1).save(path);
  // Started after the save, so only opening the file is timed.
  const auto t = Clock::now();
  const FrozenSegment reopened = FrozenSegment::load_mmap(path);
  std::printf("  reopened from a segment file in %.1f ms:\n", 1e3 * since(t));
  auto curve = sweep(d, [&](const float* q, std::size_t ef) {
    std::vector<std::uint32_t> ids;
    for (const auto& h : reopened.index().search({q, d.dim}, 10, std::max<std::size_t>(ef, 10))) ids.push_back(h.id);
    return ids;
  });
  std::filesystem::remove(path);
  print_curves(curve, theirs_curve);
  for (double target : {0.9, 0.95, 0.99}) {
    const double a = qps_at(curve, target), b = qps_at(theirs_curve, target);
    if (a > 0 && b > 0) std::printf("  reopened at recall@10 %.2f: ours %.0f QPS, hnswlib %.0f QPS, ratio %.2fx\n", target, a, b, a / b);
  }
}

// Filtered search against exact filtered search.
void run_filtered(const Dataset& d, const HNSWIndex& ours) {
  std::printf("  filtered search (k 10), recall against exact filtered search:\n");
  for (double selectivity : {0.5, 0.1, 0.01, 0.001}) {
    // Selectivity becomes "one row in modulus": 0.01 gives 100. Rounding absorbs the
    // floating-point error of the division.
    const auto modulus = std::size_t(std::llround(1.0 / selectivity));
    // The multiplier shares no factor with 2, 10, 100 or 1000, so the rows kept are the multiples
    // of the modulus: 0, 100, 200 and so on for 1%. The rule is a pure function of the row, so the
    // exact search and the index apply the same filter.
    auto keep = [modulus](std::size_t i) { return (i * 2654435761u) % modulus == 0; };
    Dataset fd = d;
    // The truth is recomputed for each filter, because the unfiltered neighbours are mostly rows
    // that the filter drops.
    fd.truth = brute_force(d, 10, keep);
    fd.truth_k = 10;
    for (std::size_t ef : {64, 128, 256}) {
      std::vector<std::vector<std::uint32_t>> found(d.q());
      const auto start = Clock::now();
      for (std::size_t q = 0; q < d.q(); ++q) {
        for (const auto& h : ours.search_with_filter({d.query(q), d.dim}, 10, ef,
                                                     [&](std::uint32_t s) { return keep(s); })) {
          found[q].push_back(h.id);
        }
      }
      const double elapsed = since(start);
      std::printf("    %6.1f%% ef %3zu: recall %.4f, %8.0f QPS\n", selectivity * 100, ef,
                  recall_of(found, fd.truth, 10, 10), double(d.q()) / elapsed);
    }
  }
}

// The three metrics share base and queries and differ only in the truth file `gt`. That file needs
// a row for each query and at least 10 columns, since sweep measures recall@10.
Dataset load_words(const std::string& dir, Metric metric, const char* gt) {
  using ruvonex::bench::read_npy;
  Dataset d;
  d.name = "words100";
  d.metric = metric;
  auto base = read_npy<float>(dir + "/base.npy");
  auto queries = read_npy<float>(dir + "/queries.npy");
  auto truth = read_npy<std::int32_t>(dir + "/" + gt);
  d.dim = base.cols;
  d.base = std::move(base.data);
  d.queries = std::move(queries.data);
  d.truth = std::move(truth.data);
  d.truth_k = truth.cols;
  return d;
}

// Draws base vectors and queries around the same random centres, so queries fall where the data is
// dense.
Dataset synthetic(std::size_t n, std::size_t q) {
  Dataset d;
  d.name = "synthetic clustered";
  d.metric = Metric::L2;
  d.dim = 128;
  // A fixed seed gives the same data on each run with the same standard library.
  std::mt19937_64 rng(2026);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t clusters = 1000;
  std::vector<float> centres(clusters * d.dim);
  // Centres spread four times as widely as the noise added around them, which keeps the clusters
  // apart.
  for (float& x : centres) x = 4.0f * normal(rng);
  auto fill = [&](std::vector<float>& out, std::size_t count) {
    out.resize(count * d.dim);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = rng() % clusters;
      for (std::size_t j = 0; j < d.dim; ++j) out[i * d.dim + j] = centres[c * d.dim + j] + normal(rng);
    }
  };
  // Base and queries come from one random stream in this order: changing q leaves the base vectors
  // alone, but changing n changes the queries.
  fill(d.base, n);
  fill(d.queries, q);
  // Runs last because brute_force reads the metric, the dimension and both filled arrays.
  d.truth = brute_force(d, 10, [](std::size_t) { return true; });
  d.truth_k = 10;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::size_t synthetic_n = 1000000, single_limit = 200000, queries = 1000;
  std::string metrics = "cosine,l2,ip";
  bool filtered = true;
  std::size_t build_repeats = 0;  // > 0: build times only, each the best of this many
  bool peer = true;
  std::size_t only_threads = 0;  // build-only: time just this many threads
  // Flags are read in pairs of name and value; an unknown pair or a last flag without a value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--synthetic") synthetic_n = std::stoull(argv[i + 1]);
    else if (flag == "--single-limit") single_limit = std::stoull(argv[i + 1]);
    else if (flag == "--queries") queries = std::stoull(argv[i + 1]);
    else if (flag == "--metrics") metrics = argv[i + 1];
    else if (flag == "--filtered") filtered = std::string(argv[i + 1]) != "0";
    else if (flag == "--build-only") build_repeats = std::stoull(argv[i + 1]);
    else if (flag == "--peer") peer = std::string(argv[i + 1]) != "0";
    else if (flag == "--threads") only_threads = std::stoull(argv[i + 1]);
  }
  auto run = [&](const Dataset& d) {
    if (build_repeats > 0) {
      run_builds(d, build_repeats, peer, only_threads);
    } else {
      run_ann(d, single_limit, filtered);
    }
  };
  if (!data.empty()) {
    // Commas on both ends let each name match only as a whole list item.
    const std::string wanted = "," + metrics + ",";
    auto want = [&](const char* name) { return wanted.find("," + std::string(name) + ",") != std::string::npos; };
    if (want("cosine")) run(load_words(data, Metric::Cosine, "gt_cosine.npy"));
    if (want("l2")) run(load_words(data, Metric::L2, "gt_l2.npy"));
    if (want("ip")) run(load_words(data, Metric::InnerProduct, "gt_ip.npy"));
  }
  // `--synthetic 0` skips this set. `--queries` applies only here, as the word set brings its own
  // queries.
  if (synthetic_n > 0) run(synthetic(synthetic_n, queries));
  return 0;
}
