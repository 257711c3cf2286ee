// The store's batch insert from C++, on vectors read from a .npy file: the
// yardstick for the Python module's batch insert of the same array
// (bench/binding_bench.py writes the file and runs this program).
//
//   batch_insert_bench vectors.npy [repeats=1]
//
// Each repeat fills a new in-memory store with default options through one
// set_batch of ids "vec-<row>" with empty metadata, as
// db.set(ids=..., vectors=array) does, and prints one line
// "set_batch_seconds <s>"; building the items is not timed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench/npy.h"
#include "src/vector/store/vector_store.h"

namespace {

using ruvonex::types::JsonValue;
using namespace ruvonex::vector::store;
using Clock = std::chrono::steady_clock;

std::vector<BatchItem> items_of(const ruvonex::bench::NpyMatrix<float>& vectors) {
  std::vector<BatchItem> items;
  items.reserve(vectors.rows);
  for (std::size_t i = 0; i < vectors.rows; ++i) {
    std::string id = "vec-";
    id += std::to_string(i);
    items.push_back({std::move(id), std::vector<float>(vectors.row(i), vectors.row(i) + vectors.cols),
                     JsonValue::empty_object()});
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s vectors.npy [repeats]\n", argv[0]);
    return 2;
  }
  try {
    const auto vectors = ruvonex::bench::read_npy<float>(argv[1]);
    const std::size_t repeats = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    std::printf("rows %zu, dimensions %zu\n", vectors.rows, vectors.cols);
    for (std::size_t r = 0; r < repeats; ++r) {
      VectorStoreOptions options;
      options.dimensions = vectors.cols;
      VectorStore store(options);
      std::vector<BatchItem> items = items_of(vectors);
      const auto start = Clock::now();
      const std::size_t written = store.set_batch(std::move(items)).size();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (written != vectors.rows) {
        std::fprintf(stderr, "set_batch wrote %zu of %zu records\n", written, vectors.rows);
        return 1;
      }
      std::printf("set_batch_seconds %.6f\n", seconds);
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
