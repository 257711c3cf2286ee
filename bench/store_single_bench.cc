// Single-query search of a database opened from disk, one thread, timed at
// three depths of the same search: the engine's frozen segment alone, the
// engine's read view over all segments, and the store's search (liveness,
// records and metadata of the hits). The three alternate round by round so
// that a noisy machine slows them alike; the fastest round of each is
// reported, with the hits of the three compared.
//
//   store_single_bench --db PATH --queries FILE.npy [--ef N[,N...]] [--k N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/npy.h"
#include "src/vector/store/persistence/store_open.h"
#include "src/vector/store/vector_store.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::size_t> parse_list(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    out.push_back(std::stoull(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db_path, queries_path, efs_text = "24,48,96";
  std::size_t k = 10, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--db") db_path = argv[i + 1];
    else if (flag == "--queries") queries_path = argv[i + 1];
    else if (flag == "--ef") efs_text = argv[i + 1];
    else if (flag == "--k") k = std::stoull(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::stoull(argv[i + 1]);
  }
  const auto queries = ruvonex::bench::read_npy<float>(queries_path);
  const std::size_t dim = queries.cols, nq = queries.rows;

  auto t = Clock::now();
  const auto store = ruvonex::vector::store::persistence::open(db_path);
  std::printf("store opened in %.1f ms\n", 1e3 * since(t));
  const auto view = store->published_view();
  if (view == nullptr || view->frozen().size() != 1 || view->mutable_len() != 0) {
    std::fprintf(stderr, "the database must hold exactly one frozen segment and no unfrozen node\n");
    return 1;
  }
  const auto& segment = *view->frozen().front();

  for (const std::size_t ef : parse_list(efs_text)) {
    double best[3] = {1e9, 1e9, 1e9};
    std::size_t mismatches = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
      std::vector<std::vector<std::uint32_t>> found[3];
      for (auto& f : found) f.resize(nq);
      t = Clock::now();
      for (std::size_t q = 0; q < nq; ++q) {
        for (const auto& h : segment.search({queries.row(q), dim}, k, ef)) found[0][q].push_back(h.slot);
      }
      best[0] = std::min(best[0], since(t));
      t = Clock::now();
      for (std::size_t q = 0; q < nq; ++q) {
        for (const auto& h : view->search({queries.row(q), dim}, k, ef)) found[1][q].push_back(h.slot);
      }
      best[1] = std::min(best[1], since(t));
      std::vector<std::vector<ruvonex::vector::store::SearchResult>> results(nq);
      t = Clock::now();
      for (std::size_t q = 0; q < nq; ++q) {
        results[q] = store->search_with_options({queries.row(q), dim}, k, nullptr, ef, std::nullopt);
      }
      best[2] = std::min(best[2], since(t));
      for (std::size_t q = 0; q < nq; ++q) {
        for (const auto& h : results[q]) found[2][q].push_back(*store->records().get_slot(h.id));
      }
      for (std::size_t q = 0; q < nq; ++q) {
        mismatches += found[0][q] != found[1][q] || found[0][q] != found[2][q];
      }
    }
    const double n = static_cast<double>(nq);
    std::printf("ef %zu: segment %6.2f us | view %6.2f us | store %6.2f us per query | %zu differing\n", ef,
                1e6 * best[0] / n, 1e6 * best[1] / n, 1e6 * best[2] / n, mismatches);
  }
  return 0;
}
