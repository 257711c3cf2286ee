// Single-query search on a segment file opened from disk, as a reopened
// store searches it, against an hnswlib index loaded from its saved file, in
// one process and on one thread. The two alternate round by round so that a
// noisy machine slows both alike; the fastest round of each is reported.
//
//   hnsw_reopen_bench --segment FILE --hnswlib FILE --metric cosine|l2|ip
//                     --data DIR [--ef N] [--hnswlib-ef N] [--rounds N]
//
// DIR holds queries.npy and gt_<metric>.npy (words100). The hnswlib file is
// one saved with M 16 over the same base vectors; for cosine it holds the
// unit vectors, as hnswlib's cosine space keeps them. --hnswlib-ef (default:
// --ef) lets each side run at the width where it reaches a given recall.
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/npy.h"
#include "src/vector/hnsw/segment.h"

namespace {

using ruvonex::vector::hnsw::segment::FrozenSegment;
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double recall_of(const std::vector<std::vector<std::uint32_t>>& found,
                 const ruvonex::bench::NpyMatrix<std::int32_t>& truth) {
  double hits = 0;
  for (std::size_t q = 0; q < found.size(); ++q) {
    const std::set<std::int32_t> want(truth.row(q), truth.row(q) + 10);
    for (std::uint32_t id : found[q]) hits += want.count(static_cast<std::int32_t>(id));
  }
  return hits / (10.0 * static_cast<double>(found.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string segment_path, hnswlib_path, metric = "cosine", data;
  std::size_t ef = 24, their_ef = 0, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--segment") segment_path = argv[i + 1];
    else if (flag == "--hnswlib") hnswlib_path = argv[i + 1];
    else if (flag == "--metric") metric = argv[i + 1];
    else if (flag == "--data") data = argv[i + 1];
    else if (flag == "--ef") ef = std::stoull(argv[i + 1]);
    else if (flag == "--hnswlib-ef") their_ef = std::stoull(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::stoull(argv[i + 1]);
  }
  using ruvonex::bench::read_npy;
  const auto queries = read_npy<float>(data + "/queries.npy");
  const auto truth = read_npy<std::int32_t>(data + "/gt_" + metric + ".npy");
  const std::size_t dim = queries.cols, nq = queries.rows;

  auto t = Clock::now();
  const FrozenSegment ours = FrozenSegment::load_mmap(segment_path);
  std::printf("segment opened in %.1f ms\n", 1e3 * since(t));

  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  if (metric == "l2") space = std::make_unique<hnswlib::L2Space>(dim);
  else space = std::make_unique<hnswlib::InnerProductSpace>(dim);
  t = Clock::now();
  hnswlib::HierarchicalNSW<float> theirs(space.get(), hnswlib_path);
  std::printf("hnswlib index loaded in %.1f ms\n", 1e3 * since(t));
  if (their_ef == 0) their_ef = ef;
  theirs.setEf(their_ef);
  std::vector<float> unit(queries.data);
  if (metric == "cosine") {
    for (std::size_t q = 0; q < nq; ++q) {
      float s = 0;
      for (std::size_t j = 0; j < dim; ++j) s += unit[q * dim + j] * unit[q * dim + j];
      const float inv = 1.0f / (std::sqrt(s) + 1e-30f);
      for (std::size_t j = 0; j < dim; ++j) unit[q * dim + j] *= inv;
    }
  }

  std::vector<std::vector<std::uint32_t>> found_ours(nq), found_theirs(nq);
  double best_ours = 1e9, best_theirs = 1e9;
  for (std::size_t r = 0; r < rounds; ++r) {
    t = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      found_ours[q].clear();
      for (const auto& h : ours.search({queries.row(q), dim}, 10, ef)) found_ours[q].push_back(h.id);
    }
    best_ours = std::min(best_ours, since(t));
    t = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      auto heap = theirs.searchKnn(unit.data() + q * dim, 10);
      found_theirs[q].clear();
      while (!heap.empty()) {
        found_theirs[q].push_back(static_cast<std::uint32_t>(heap.top().second));
        heap.pop();
      }
    }
    best_theirs = std::min(best_theirs, since(t));
  }
  const double n = static_cast<double>(nq);
  std::printf("ours: ef %zu recall %.4f %6.2f us/query | hnswlib: ef %zu recall %.4f %6.2f us/query | ratio %.3fx\n",
              ef, recall_of(found_ours, truth), 1e6 * best_ours / n, their_ef, recall_of(found_theirs, truth),
              1e6 * best_theirs / n, best_theirs / best_ours);
  return 0;
}
