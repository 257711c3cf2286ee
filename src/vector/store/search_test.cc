// Searches over stores whose engine still holds the nodes of tombstoned
// records: every search form must look past them to k live hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/hnsw/data_testing.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::search_test {
namespace {

using muvera::TokenView;
using types::JsonValue;
using Object = JsonValue::Object;
using Tokens = std::vector<std::vector<float>>;

constexpr std::size_t K = 10;

std::string id_of(std::size_t i) { return "id" + std::to_string(i); }

JsonValue meta_of(std::size_t i) {
  return JsonValue(Object{{"group", i % 2 == 0 ? "even" : "odd"}, {"n", static_cast<std::int64_t>(i)}});
}

std::vector<BatchItem> items_of(const std::vector<std::vector<float>>& vectors, std::size_t first,
                                std::size_t last) {
  std::vector<BatchItem> items;
  for (std::size_t i = first; i < last; ++i) items.push_back({id_of(i), vectors[i], meta_of(i)});
  return items;
}

std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

// The ids of the k nearest live records, found exactly.
std::vector<std::string> exact_ids(const std::vector<std::vector<float>>& data,
                                   const std::function<bool(std::size_t)>& live,
                                   std::span<const float> q, std::size_t k) {
  std::vector<std::string> ids;
  for (std::uint32_t i : hnsw::testing::exact_knn(data, q, k, types::Metric::L2, live)) {
    ids.push_back(id_of(i));
  }
  return ids;
}

// One way of asking a dense store for the k nearest records of a query.
struct SearchForm {
  const char* name;
  std::function<std::vector<SearchResult>(const VectorStore&, std::span<const float>, std::size_t)>
      run;
};

const MetadataFilter EVERY_GROUP = MetadataFilter::Ne{"group", "none"};  // tested record by record
const MetadataFilter EVERY_N = MetadataFilter::Gte{"n", 0};              // answered by the index

const SearchForm DENSE_FORMS[] = {
    {"plain",
     [](const VectorStore& s, std::span<const float> q, std::size_t k) {
       return s.search_with_options(q, k, nullptr, std::nullopt, std::nullopt);
     }},
    {"max_distance",
     [](const VectorStore& s, std::span<const float> q, std::size_t k) {
       return s.search_with_options(q, k, nullptr, std::nullopt, 1e9f);
     }},
    {"filter record by record",
     [](const VectorStore& s, std::span<const float> q, std::size_t k) {
       return s.search_with_options(q, k, &EVERY_GROUP, std::nullopt, std::nullopt);
     }},
    {"filter from the index",
     [](const VectorStore& s, std::span<const float> q, std::size_t k) {
       return s.search_with_options(q, k, &EVERY_N, std::nullopt, std::nullopt);
     }},
    {"batch",
     [](const VectorStore& s, std::span<const float> q, std::size_t k) {
       const std::vector<std::vector<float>> queries{{q.begin(), q.end()}};
       auto outcomes = s.search_batch_with_filter(queries, k, nullptr, std::nullopt, std::nullopt);
       return std::get<std::vector<SearchResult>>(std::move(outcomes[0]));
     }},
};

// A quarter of the ids set again with their own vectors: each replaced
// record leaves a tombstoned node at the very place of its live one, so a
// search near it meets the dead twin first. The records come in
// two batches (the first graph and a frozen segment); the replacements go to
// the mutable segment.
TEST(SearchPastTombstones, ReplacedRecordsLeaveEveryFormKLiveHits) {
  constexpr std::size_t N = 800;
  const auto data = hnsw::testing::clustered(N, 8, 11);
  VectorStore store({});
  store.set_batch(items_of(data, 0, N / 2));
  store.set_batch(items_of(data, N / 2, N));
  for (std::size_t i = 0; i < N; i += 4) store.set(id_of(i), data[i], meta_of(i));
  ASSERT_EQ(store.records().deleted_count(), N / 4);

  const auto live = [](std::size_t) { return true; };
  for (const SearchForm& form : DENSE_FORMS) {
    std::size_t found = 0, total = 0;
    for (std::size_t i = 0; i < N; i += 20) {
      const auto hits = form.run(store, data[i], K);
      const auto ids = ids_of(hits);
      ASSERT_EQ(ids.size(), K) << form.name << " near " << id_of(i);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), K) << form.name;
      for (const auto& id : exact_ids(data, live, data[i], K)) {
        found += std::count(ids.begin(), ids.end(), id);
      }
      total += K;
    }
    EXPECT_GE(double(found) / double(total), 0.95) << form.name;
  }
}

// Replaced records carry new metadata, so a hit that took its fields from
// its dead twin, or from another slot than the one it scored, shows it.
// Every form's hit holds the id, metadata and distance of its live record,
// nearest first; a record stored without metadata reads as an empty object.
TEST(SearchPastTombstones, HitsCarryTheFieldsOfTheirLiveRecord) {
  constexpr std::size_t N = 600;
  const auto data = hnsw::testing::clustered(N, 8, 17);
  VectorStore store({});
  store.set_batch(items_of(data, 0, N));
  const auto replaced_meta = [](std::size_t i) {
    return JsonValue(Object{{"group", "replaced"}, {"n", static_cast<std::int64_t>(i)}});
  };
  for (std::size_t i = 0; i < N; i += 3) {
    store.set(id_of(i), data[i], i % 2 == 0 ? replaced_meta(i) : JsonValue::empty_object());
  }
  ASSERT_EQ(store.records().deleted_count(), N / 3);

  for (const SearchForm& form : DENSE_FORMS) {
    for (std::size_t q = 1; q < N; q += 25) {
      const auto hits = form.run(store, data[q], K);
      ASSERT_EQ(hits.size(), K) << form.name;
      for (std::size_t h = 0; h < hits.size(); ++h) {
        const std::size_t i = std::stoul(hits[h].id.substr(2));
        const JsonValue expected = i % 3 != 0   ? meta_of(i)
                                   : i % 2 == 0 ? replaced_meta(i)
                                                : JsonValue::empty_object();
        EXPECT_EQ(hits[h].metadata, expected) << form.name << " hit " << hits[h].id;
        const auto record = store.get(hits[h].id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->second, expected);
        float squared = 0.0f;
        for (std::size_t d = 0; d < data[i].size(); ++d) {
          squared += (data[i][d] - data[q][d]) * (data[i][d] - data[q][d]);
        }
        EXPECT_NEAR(hits[h].distance, std::sqrt(squared), 1e-4f * (1.0f + std::sqrt(squared)))
            << form.name << " hit " << hits[h].id;
        if (h > 0) {
          EXPECT_LE(hits[h - 1].distance, hits[h].distance) << form.name;
        }
      }
    }
  }
}

// A hit keeps the metadata its record held when the search found it: the
// records then get new metadata in place, are replaced, deleted, and the
// table is rebuilt by compaction, and every form's hits read as before.
TEST(SearchPastTombstones, HitsKeepTheirMetadataWhateverHappensToTheRecordsAfter) {
  constexpr std::size_t N = 300;
  const auto data = hnsw::testing::clustered(N, 8, 23);
  VectorStore store({});
  store.set_batch(items_of(data, 0, N));
  for (const SearchForm& form : DENSE_FORMS) {
    std::vector<std::vector<SearchResult>> kept;
    for (std::size_t q = 0; q < N; q += 30) kept.push_back(form.run(store, data[q], K));
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < N; ++i) {
      const JsonValue other(Object{{"group", "changed"}, {"n", -1}});
      switch (i % 3) {
        case 0: store.update(id_of(i), std::nullopt, other); break;
        case 1: store.set(id_of(i), data[i], other); break;
        default: ids.push_back(id_of(i)); break;
      }
    }
    store.delete_batch(ids);
    store.compact();
    for (const auto& hits : kept) {
      ASSERT_EQ(hits.size(), K) << form.name;
      for (const SearchResult& hit : hits) {
        EXPECT_EQ(hit.metadata, meta_of(std::stoul(hit.id.substr(2)))) << form.name << " hit " << hit.id;
      }
    }
    store.set_batch(items_of(data, 0, N));  // the next form starts from the same records
  }
}

// With nearly every record deleted the graph has few live nodes left to
// offer; the search must still find them all, and exactly.
TEST(SearchPastTombstones, NearlyEmptyStoresAnswerExactly) {
  constexpr std::size_t N = 400;
  const auto data = hnsw::testing::clustered(N, 8, 5);
  VectorStore store({});
  store.set_batch(items_of(data, 0, N));
  const auto live = [](std::size_t i) { return i % 40 == 3; };
  std::vector<std::string> gone;
  for (std::size_t i = 0; i < N; ++i) {
    if (!live(i)) gone.push_back(id_of(i));
  }
  store.delete_batch(gone);
  ASSERT_EQ(store.len(), 10u);

  for (const SearchForm& form : DENSE_FORMS) {
    for (std::size_t i = 0; i < N; i += 37) {
      for (std::size_t k : {std::size_t{4}, K, std::size_t{15}}) {
        EXPECT_EQ(ids_of(form.run(store, data[i], k)), exact_ids(data, live, data[i], k))
            << form.name << " k " << k << " near " << id_of(i);
      }
    }
  }
}

// Token sets around a few topics, so that replaced documents have live and
// dead twins among each other's neighbours.
Tokens draw_tokens(std::mt19937& rng, const std::vector<std::vector<float>>& centres) {
  std::normal_distribution<float> noise(0.0f, 0.3f);
  const auto& centre = centres[rng() % centres.size()];
  Tokens tokens(3, centre);
  for (auto& t : tokens) {
    for (float& x : t) x += noise(rng);
  }
  return tokens;
}

TEST(SearchPastTombstones, MultiVectorSearchesOfReplacedDocumentsKeepKLiveHits) {
  constexpr std::size_t N = 400;
  constexpr std::size_t TOKEN_DIM = 16;
  muvera::MultiVectorConfig config;
  config.repetitions = 2;
  config.partition_bits = 3;
  config.d_proj = 8;
  auto store = VectorStore::multi_vector_with(TOKEN_DIM, config);

  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(12, std::vector<float>(TOKEN_DIM));
  for (auto& c : centres) {
    for (float& x : c) x = normal(rng);
  }
  std::vector<Tokens> docs;
  for (std::size_t i = 0; i < N; ++i) {
    docs.push_back(draw_tokens(rng, centres));
    store->store(id_of(i), docs.back(), JsonValue());
  }
  for (std::size_t i = 0; i < N; i += 4) store->store(id_of(i), docs[i], JsonValue());

  input::SearchOptions approx;
  approx.rerank = input::Rerank::off();
  struct Form {
    const char* name;
    std::function<std::vector<SearchResult>(std::span<const TokenView>)> run;
  };
  const Form forms[] = {
      {"encoded only", [&](std::span<const TokenView> q) { return store->query_with_options(q, K, approx); }},
      {"re-ranked, factor 1", [&](std::span<const TokenView> q) { return store->search_multi_rerank(q, K, 1); }},
  };
  for (const Form& form : forms) {
    for (std::size_t i = 0; i < N; i += 20) {
      const auto query = muvera::token_views(docs[i]);
      const auto ids = ids_of(form.run(query));
      ASSERT_EQ(ids.size(), K) << form.name << " near " << id_of(i);
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), K) << form.name;
    }
  }
}

// A store that never lost a record gets the engine's answer unchanged.
TEST(SearchPastTombstones, StoresWithoutTombstonesGetTheEnginesHitsUnchanged) {
  const auto data = hnsw::testing::clustered(800, 8, 2);
  VectorStore store({});
  store.set_batch(items_of(data, 0, 400));
  store.set_batch(items_of(data, 400, 800));
  for (std::size_t i = 0; i < 40; ++i) store.set(id_of(800 + i), data[i * 3], meta_of(i));
  const auto view = store.published_view();
  for (std::size_t i = 0; i < data.size(); i += 50) {
    const auto engine = view->search(data[i], K, 100);
    const auto hits = store.knn_search_ef(data[i], K, 100);
    ASSERT_EQ(hits.size(), engine.size());
    for (std::size_t h = 0; h < hits.size(); ++h) {
      EXPECT_EQ(hits[h].first, engine[h].slot);
      EXPECT_EQ(hits[h].second, engine[h].distance);
    }
  }
}

// Threads working on one batch together, a reader taking outcomes in the
// order they finish meanwhile: every query finishes exactly once, with the
// outcome a search of that query alone gives, failing queries included.
TEST(BatchSearchTest, SharedWorkFinishesEveryQueryOnceWithItsOwnOutcome) {
  constexpr std::size_t N = 600;
  const auto data = hnsw::testing::clustered(N, 8, 5);
  VectorStore store({});
  store.set_batch(items_of(data, 0, N));
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < 300; ++i) queries.push_back(data[(i * 7) % N]);
  queries[17] = {1.0f, 2.0f};  // wrong length
  queries[230][3] = std::numeric_limits<float>::quiet_NaN();

  for (const MetadataFilter* filter : {static_cast<const MetadataFilter*>(nullptr), &EVERY_N}) {
    VectorStore::BatchSearch batch(store, queries, K, filter, 40, std::nullopt);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { batch.work(); });
    std::vector<std::size_t> order;
    for (std::size_t position = 0; position < queries.size(); ++position) {
      if (position % 50 == 0) batch.work_one();  // the reader lends a hand now and then
      batch.wait_finished(position);
      order.push_back(*batch.finished(position));
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(batch.work_one());

    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const BatchSearchOutcome& outcome = batch.outcome(i);
      try {
        const auto alone = store.search_with_options(queries[i], K, filter, 40, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<std::vector<SearchResult>>(outcome)) << i;
        const auto& hits = std::get<std::vector<SearchResult>>(outcome);
        ASSERT_EQ(ids_of(hits), ids_of(alone)) << i;
        for (std::size_t h = 0; h < hits.size(); ++h) {
          EXPECT_EQ(hits[h].distance, alone[h].distance);
        }
      } catch (const StoreError& e) {
        ASSERT_TRUE(std::holds_alternative<StoreError>(outcome)) << i;
        EXPECT_STREQ(std::get<StoreError>(outcome).what(), e.what());
      }
    }
    EXPECT_TRUE(std::holds_alternative<StoreError>(batch.outcome(17)));
    EXPECT_TRUE(std::holds_alternative<StoreError>(batch.outcome(230)));
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::search_test
