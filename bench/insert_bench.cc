// Time of the one-by-one insert into a graph that already holds many nodes,
// as a store's single `set` pays it.
//
//   insert_bench [--base N] [--inserts K] [--dim D] [--metric l2|cosine|ip]
//                [--data gaussian|clustered] [--repeat R]
//
// The first N vectors are built into a graph in parallel; then the next K are
// inserted one at a time, R times over (each round from a fresh copy of the
// same base graph, so every round builds the same graph), and the best round
// is reported. The printed graph hash covers every list at every level and the
// entry point: a change that must keep the graph identical keeps it.
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/data_testing.h"

namespace {

using ruvonex::types::Metric;
using ruvonex::vector::hnsw::index::HNSWIndex;
using ruvonex::vector::hnsw::types::HNSWParams;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// FNV-1a over every neighbour list (level by level) and the entry point.
std::uint64_t graph_hash(const HNSWIndex& index) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::uint64_t x) {
    h ^= x;
    h *= 1099511628211ULL;
  };
  const auto& storage = index.storage();
  for (std::uint32_t n = 0; n < storage.len(); ++n) {
    for (std::size_t l = 0; l <= storage.level(n) || l < 1 + storage.upper_neighbors().upper_level_count(n);
         ++l) {
      const auto list = storage.neighbors_at_level_cow(n, l);
      mix(0xFFFFFFFFu);
      for (std::uint32_t id : list.ids()) mix(id);
    }
  }
  mix(index.entry_point().value_or(0xFFFFFFFFu));
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t base_n = 20'000, inserts = 2'000, dim = 128, repeat = 3;
  std::string metric_name = "l2", data_kind = "gaussian";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--base") base_n = std::stoull(value);
    else if (flag == "--inserts") inserts = std::stoull(value);
    else if (flag == "--dim") dim = std::stoull(value);
    else if (flag == "--metric") metric_name = value;
    else if (flag == "--data") data_kind = value;
    else if (flag == "--repeat") repeat = std::stoull(value);
  }
  const Metric metric = metric_name == "ip"       ? Metric::InnerProduct
                        : metric_name == "cosine" ? Metric::Cosine
                                                  : Metric::L2;
  const auto data = data_kind == "clustered" ? ruvonex::vector::hnsw::testing::clustered(base_n + inserts, dim, 7)
                                             : ruvonex::vector::hnsw::testing::gaussian(base_n + inserts, dim, 7);
  HNSWParams params;
  params.m = 16;
  params.ef_construction = 100;
  std::vector<std::span<const float>> refs(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(base_n));

  double best = 1e300;
  std::uint64_t hash = 0;
  for (std::size_t r = 0; r < repeat; ++r) {
    HNSWIndex index = [&] {
      // The base graph comes out the same whatever the thread count only
      // with one thread; rounds must start from the same graph.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      return HNSWIndex::build_parallel_from_refs(dim, params, metric, false, refs);
    }();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < inserts; ++i) index.insert(data[base_n + i]);
    const double s = since(start);
    best = std::min(best, s);
    const std::uint64_t h = graph_hash(index);
    if (r > 0 && h != hash) std::printf("graph differs between rounds!\n");
    hash = h;
  }
  std::printf("%s %s d=%zu base %zu, %zu inserts: best %.3f s, %.1f us per insert, graph hash %016llx\n",
              metric_name.c_str(), data_kind.c_str(), dim, base_n, inserts, best,
              best / double(inserts) * 1e6, static_cast<unsigned long long>(hash));
  return 0;
}
