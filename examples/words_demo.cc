// Builds an HNSW index over real word vectors and answers held-out queries:
//   words_demo <dir with base.npy, queries.npy, gt_cosine.npy, words.txt, query_words.txt>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bench/npy.h"
#include "src/vector/hnsw/index.h"

using ruvonex::types::Metric;
using ruvonex::vector::hnsw::index::HNSWIndex;
using ruvonex::vector::hnsw::types::HNSWParams;

namespace {

// A file that can't be opened gives an empty list rather than an error; main then prints "?" for
// unknown words, or no sample queries.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto base = ruvonex::bench::read_npy<float>(dir + "/base.npy");
  const auto queries = ruvonex::bench::read_npy<float>(dir + "/queries.npy");
  // Each row holds the true neighbours of the query with the same row number; the recall loop
  // reads the first k = 10 entries, so rows need at least that many.
  const auto truth = ruvonex::bench::read_npy<std::int32_t>(dir + "/gt_cosine.npy");
  const auto words = read_lines(dir + "/words.txt");
  const auto query_words = read_lines(dir + "/query_words.txt");
  std::printf("%zu word vectors of %zu dimensions, %zu queries\n", base.rows, base.cols, queries.rows);

  std::vector<std::span<const float>> vectors;
  // The spans point into base without copying. Their order matters, because a hit's id is later
  // read as a row number of base and as a line number of words.txt.
  for (std::size_t i = 0; i < base.rows; ++i) vectors.emplace_back(base.row(i), base.cols);
  auto start = std::chrono::steady_clock::now();
  HNSWIndex index = HNSWIndex::build_parallel_from_refs(base.cols, HNSWParams{}, Metric::Cosine, false, vectors);
  std::printf("built a cosine HNSW index in %.2f s on all cores\n", seconds_since(start));

  const std::size_t k = 10;
  // A larger ef makes the search keep more candidates, which usually raises recall and costs
  // speed.
  for (std::size_t ef : {16, 64, 128}) {
    std::size_t found = 0;
    start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < queries.rows; ++q) {
      const auto hits = index.search({queries.row(q), queries.cols}, k, ef);
      for (const auto& h : hits) {
        // A hit adds one when its id is among the query's ten true neighbours, whatever its rank.
        // This comparison runs inside the timed section, so the printed rate includes it.
        for (std::size_t j = 0; j < k; ++j) found += static_cast<std::int32_t>(h.id) == truth.row(q)[j];
      }
    }
    const double elapsed = seconds_since(start);
    // Recall is the share of all true neighbours found: 9500 matches over 1000 queries of 10 give
    // 0.950.
    std::printf("ef %3zu: recall@10 %.3f, %.0f queries/s on one thread\n", ef,
                static_cast<double>(found) / static_cast<double>(queries.rows * k),
                static_cast<double>(queries.rows) / elapsed);
  }
  // The second bound stops early when fewer than five query words were read.
  for (std::size_t q = 0; q < 5 && q < query_words.size(); ++q) {
    const auto hits = index.search({queries.row(q), queries.cols}, 6, 64);
    std::printf("%-14s ->", query_words[q].c_str());
    for (const auto& h : hits) std::printf(" %s", h.id < words.size() ? words[h.id].c_str() : "?");
    std::printf("\n");
  }
  return 0;
}
