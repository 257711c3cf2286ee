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

// Readers that hold the metadata index back to back, as filtered searches
// from a few threads do: each reader takes it while the previous one still
// holds it, and the previous one lets go once the next one is in, for at
// most ROUNDS takes. An insert, which changes the index, starts once the
// first reader is in. The holder also lets go when the next reader has not
// come in after PATIENCE yields: a reader that waits behind a waiting
// writer does not come in before the writer, and waiting for it would hang
// the relay. On a lock that prefers readers the next reader always comes
// in, the index is never free, and the insert returns only after the last
// round.
TEST(VectorStoreConcurrency, AnInsertGetsInBetweenReadersOfTheMetadataIndex) {
  constexpr int READERS = 3;
  constexpr int ROUNDS = 5'000;
  constexpr int PATIENCE = 20'000;
  VectorStore store(VectorStoreOptions{});
  store.set(id_of(0), {1.0f, 0.0f, 0.0f, 0.0f}, even_of(0));

  std::atomic<int> takes{0};
  std::atomic<int> turn{-1};  // the reader that is to take the index next
  std::vector<std::atomic<bool>> inside(READERS);
  std::atomic<bool> started{false};
  std::atomic<bool> over{false};
  auto hold = [&](int self) {
    store.read_metadata_index([&](const auto&) {
      inside[self].store(true);
      started.store(true);
      if (takes.fetch_add(1) + 1 >= ROUNDS) {
        over.store(true);
        return;
      }
      const int next = (self + 1) % READERS;
      inside[next].store(false);
      turn.store(next);
      for (int waited = 0; waited < PATIENCE && !inside[next].load(); ++waited) std::this_thread::yield();
    });
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&, r] {
      if (r == 0) hold(r);
      while (!over.load()) {
        if (turn.load() != r) {
          std::this_thread::yield();
          continue;
        }
        turn.store(-1);
        hold(r);
      }
    });
  }
  int takes_at_insert = -1;
  std::thread writer([&] {
    while (!started.load()) std::this_thread::yield();
    store.set(id_of(1), {0.0f, 1.0f, 0.0f, 0.0f}, even_of(1));
    takes_at_insert = takes.load();
  });
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_LT(takes_at_insert, ROUNDS / 2);
  EXPECT_EQ(store.len(), 2u);
}

}  // namespace
}  // namespace ruvonex::vector::store::vector_store_concurrency_test
