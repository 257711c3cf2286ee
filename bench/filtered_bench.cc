// Filtered search of the vector store against an exact scan of the rows that
// pass the filter, gathered beforehand into one contiguous array: what a
// NumPy matrix-vector product over a pre-selected subset costs, and the
// yardstick for the store's exact filtered path.
//
// Every record gets an integer "bucket" in [0, 1000); bucket < s × 1000
// keeps the share s. One query at a time on one thread, cosine, k = 10.
//
//   filtered_bench DIR [queries=300] [rounds=3] [buckets=500,100,10,1]
// DIR holds base.npy and queries.npy (float32, one vector per row). Times
// on one thread are the thread's processor time, which other processes on a
// busy machine disturb less than the wall clock; the store's search, which
// spreads a large scan over the pool's threads, is also timed by the wall
// clock with the whole pool.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "bench/npy.h"
#include "src/distance/distance.h"
#include "src/vector/store/vector_store.h"

namespace {

using ruvonex::types::JsonValue;
using namespace ruvonex::vector::store;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The k nearest rows of a contiguous subset by cosine distance, as indexes
// into `ids`: one pass of the eight-row kernel, a selection and a sort.
std::vector<std::uint32_t> contiguous_scan(const std::vector<float>& rows,
                                           const std::vector<float>& self_dots,
                                           const std::vector<std::uint32_t>& ids, const float* q,
                                           std::size_t d, std::size_t k, std::vector<float>& scores) {
  const std::size_t n = ids.size();
  const float qn = std::sqrt(ruvonex::distance::norm_squared(q, d));
  const float* v[8];
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (std::size_t t = 0; t < 8; ++t) v[t] = rows.data() + (j + t) * d;
    ruvonex::distance::dot_product_x8(q, v, d, scores.data() + j);
  }
  for (; j < n; ++j) scores[j] = ruvonex::distance::dot_product(q, rows.data() + j * d, d);
  for (j = 0; j < n; ++j) {
    scores[j] = ruvonex::distance::cosine_precomputed_from_dots(scores[j], qn, self_dots[j]);
  }
  std::vector<std::uint32_t> order(n);
  for (j = 0; j < n; ++j) order[j] = static_cast<std::uint32_t>(j);
  const std::size_t take = std::min(k, n);
  auto closer = [&](std::uint32_t a, std::uint32_t b) { return scores[a] < scores[b]; };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take - 1), order.end(),
                   closer);
  order.resize(take);
  std::sort(order.begin(), order.end(), closer);
  for (auto& i : order) i = ids[i];
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: filtered_bench DIR [queries=300] [rounds=3] [buckets=500,100,10,1]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const auto base = ruvonex::bench::read_npy<float>(dir + "/base.npy");
  auto queries = ruvonex::bench::read_npy<float>(dir + "/queries.npy");
  const std::size_t query_count =
      std::min<std::size_t>(queries.rows, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<std::int64_t> limits = {500, 100, 10, 1};
  if (argc > 4) {
    limits.clear();
    for (const char* p = argv[4]; *p != '\0';) {
      char* end = nullptr;
      limits.push_back(std::strtoll(p, &end, 10));
      p = *end == ',' ? end + 1 : end;
    }
  }
  const std::size_t n = base.rows, d = base.cols, k = 10;
  std::printf("records %zu, dimensions %zu, queries %zu, k %zu, cosine\n", n, d, query_count, k);

  std::mt19937_64 rng(99);
  std::vector<std::int64_t> bucket(n);
  for (auto& b : bucket) b = static_cast<std::int64_t>(rng() % 1000);

  VectorStoreOptions options;
  options.metric = ruvonex::types::Metric::Cosine;
  VectorStore store(options);
  {
    std::vector<BatchItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      items.push_back({std::to_string(i), std::vector<float>(base.row(i), base.row(i) + d),
                       JsonValue(JsonValue::Object{{"bucket", bucket[i]}})});
    }
    const auto start = Clock::now();
    store.set_batch(std::move(items));
    std::printf("batch insert: %.2f s\n", seconds_since(start));
  }
  {
    // Huge pages spare the scattered row reads of a filtered scan most of
    // their address translation misses; say whether the table got them.
    std::ifstream status("/proc/self/smaps_rollup");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("AnonHugePages:", 0) == 0) std::printf("%s\n", line.c_str());
    }
  }

  // The same buckets in a metadata index of their own, to time the
  // candidate set apart from the scan.
  ruvonex::vector::metadata::MetadataIndex buckets_index;
  for (std::size_t i = 0; i < n; ++i) {
    buckets_index.index_json(static_cast<std::uint32_t>(i),
                             JsonValue(JsonValue::Object{{"bucket", bucket[i]}}));
  }

  std::vector<float> scores(n);
  for (const std::int64_t below : limits) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
      if (bucket[i] < below) ids.push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<float> rows(ids.size() * d), self_dots(ids.size());
    for (std::size_t j = 0; j < ids.size(); ++j) {
      std::copy_n(base.row(ids[j]), d, rows.data() + j * d);
      self_dots[j] = ruvonex::distance::norm_squared(base.row(ids[j]), d);
    }
    const MetadataFilter filter = MetadataFilter::Lt{"bucket", static_cast<double>(below)};

    double best_store = 1e300, best_scan = 1e300, best_pool = 1e300;
    std::size_t found = 0, wanted = 0;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::vector<std::uint32_t>> truth(query_count);
      double start = thread_seconds();
      for (std::size_t q = 0; q < query_count; ++q) {
        truth[q] = contiguous_scan(rows, self_dots, ids, queries.row(q), d, k, scores);
      }
      best_scan = std::min(best_scan, thread_seconds() - start);
      std::vector<std::vector<SearchResult>> got(query_count);
      tbb::task_arena one_thread(1);
      one_thread.execute([&] {
        const double begin = thread_seconds();
        for (std::size_t q = 0; q < query_count; ++q) {
          got[q] = store.search_with_options(std::span<const float>(queries.row(q), d), k, &filter,
                                             std::nullopt, std::nullopt);
        }
        best_store = std::min(best_store, thread_seconds() - begin);
      });
      const auto wall = Clock::now();
      for (std::size_t q = 0; q < query_count; ++q) {
        got[q] = store.search_with_options(std::span<const float>(queries.row(q), d), k, &filter,
                                           std::nullopt, std::nullopt);
      }
      best_pool = std::min(best_pool, seconds_since(wall));
      if (round == 0) {
        for (std::size_t q = 0; q < query_count; ++q) {
          for (const auto& hit : got[q]) {
            const auto id = static_cast<std::uint32_t>(std::stoul(hit.id));
            found += static_cast<std::size_t>(std::count(truth[q].begin(), truth[q].end(), id));
          }
          wanted += truth[q].size();
        }
      }
    }
    double best_candidates = 1e300;
    std::vector<std::uint32_t> candidate_list;
    for (int round = 0; round < rounds; ++round) {
      const double start = thread_seconds();
      for (std::size_t q = 0; q < query_count; ++q) {
        SlotBits candidates;
        filter.add_matching_slots(buckets_index, candidates);
        candidates.to_slots(candidate_list);
      }
      best_candidates = std::min(best_candidates, thread_seconds() - start);
    }
    std::printf("%5.1f %%: candidate set %.2f us\n", double(below) / 10.0,
                best_candidates / double(query_count) * 1e6);
    const double store_qps = double(query_count) / best_store;
    const double scan_qps = double(query_count) / best_scan;
    const double pool_qps = double(query_count) / best_pool;
    std::printf(
        "%5.1f %% (%6zu rows): store %8.0f QPS on one thread, %8.0f with the pool, recall@%zu "
        "%.4f; contiguous scan %8.0f QPS; ratios %.2f, %.2f\n",
        double(below) / 10.0, ids.size(), store_qps, pool_qps, k,
        wanted ? double(found) / double(wanted) : 1.0, scan_qps, store_qps / scan_qps,
        pool_qps / scan_qps);
  }
  return 0;
}
