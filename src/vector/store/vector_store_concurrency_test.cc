#include "src/vector/store/vector_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/hnsw/data_testing.h"

namespace ruvonex::vector::store::vector_store_concurrency_test {
namespace {

using types::JsonValue;

std::string id_of(std::size_t i) { return "id" + std::to_string(i); }

// Records whose metadata says whether their number is even.
JsonValue even_of(std::size_t i) { return JsonValue(JsonValue::Object{{"even", i % 2 == 0}}); }

std::vector<BatchItem> first_items(const std::vector<std::vector<float>>& vectors, std::size_t n) {
  std::vector<BatchItem> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back({id_of(i), vectors[i], even_of(i)});
  return items;
}

TEST(VectorStoreConcurrency, SearchesSeeNoRecordAfterItsDeleteReturned) {
  const auto data = hnsw::testing::clustered(800, 8, 5);
  VectorStoreOptions options;
  options.segment_capacity = 64;  // the writer also freezes segments
  VectorStore store(options);
  store.set_batch(first_items(data, 200));

  std::mutex deleted_mutex;
  std::set<std::string> deleted;  // ids whose delete has returned
  std::atomic<bool> done{false};
  std::atomic<std::size_t> searches{0};

  std::thread writer([&] {
    for (std::size_t i = 200; i < data.size(); ++i) {
      store.set(id_of(i), data[i], even_of(i));
      if (i % 2 == 0) {
        const std::vector<std::string> ids{id_of(i - 150)};
        store.delete_batch(ids);
        std::lock_guard lock(deleted_mutex);
        deleted.insert(ids[0]);
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      const MetadataFilter filter = MetadataFilter::Eq{"even", true};
      for (std::size_t n = t; !done || n < 30; n += 3) {
        std::set<std::string> before;
        {
          std::lock_guard lock(deleted_mutex);
          before = deleted;
        }
        const auto& q = data[n % data.size()];
        const auto hits = store.search_with_options(q, 10, n % 2 ? &filter : nullptr, std::nullopt, std::nullopt);
        for (const auto& hit : hits) ASSERT_FALSE(before.contains(hit.id)) << hit.id;
        ++searches;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(store.len(), 200u + 600u - 300u);
}

}  // namespace
}  // namespace ruvonex::vector::store::vector_store_concurrency_test
