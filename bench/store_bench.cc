// Throughput of the vector store: batch and single inserts, filtered search
// (queries per second and recall against exact answers), counting by filter
// and compaction.
//
//   store_bench [records=1000000] [dimensions=128] [queries=200]
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "src/distance/distance.h"
#include "src/vector/hnsw/data_testing.h"
#include "src/vector/store/vector_store.h"

namespace {

using ruvonex::types::JsonValue;
using namespace ruvonex::vector::store;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "bucket" spreads the records evenly over 0..999, so bucket < b selects
// b / 10 percent of them; "category" and "flag" make three fields in all.
JsonValue metadata_of(std::size_t i) {
  // 7919 and 1000 share no factor, so any 1000 consecutive records take each bucket once: i = 1
  // gives 919, i = 2 gives 838. exact_filtered repeats this formula, and the two must change
  // together or the recall figures lose their meaning.
  const auto bucket = static_cast<std::int64_t>((i * 7919) % 1000);
  std::string category = "c";
  category += std::to_string(i % 10);
  return JsonValue(JsonValue::Object{{"bucket", bucket},
                                     {"category", std::move(category)},
                                     {"flag", i % 2 == 0}});
}

// Inserts, exact answers and deletions all build their ids here, so a hit can be matched to its
// record by comparing strings.
std::string id_of(std::size_t i) {
  std::string id = "doc-";  // appended, not concatenated: g++ 12 warns falsely on "x" + string
  id += std::to_string(i);
  return id;
}

// The k nearest ids among the records whose bucket is below `below`.
std::vector<std::string> exact_filtered(const std::vector<std::vector<float>>& data,
                                        std::span<const float> q, std::size_t k,
                                        std::int64_t below) {
  // Distance comes first in the pair, so sorting goes by distance and breaks ties by the lower
  // record number.
  std::vector<std::pair<float, std::size_t>> hits;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (static_cast<std::int64_t>((i * 7919) % 1000) >= below) continue;
    hits.emplace_back(ruvonex::distance::l2_distance_squared(q.data(), data[i].data(), q.size()), i);
  }
  // A narrow filter may pass fewer than k records; with 3000 records and below = 1 only 3 remain,
  // and the result is that short.
  const std::size_t n = std::min(k, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(id_of(hits[i].second));
  return ids;
}

}  // namespace

// The phases depend on their order: the raw build supplies the time the batch insert is compared
// with, and the deletion comes last because the searches and counts need every record.
int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::size_t d = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const std::size_t query_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
  const std::size_t k = 10;
  std::printf("records %zu, dimensions %zu, queries %zu, k %zu\n", n, d, query_count, k);

  // Clustered, so that nearest neighbours mean something.
  const auto data = ruvonex::vector::hnsw::testing::clustered(n, d, 1, 256);
  // Queries lie near stored records (a record plus a little noise), as
  // real queries lie near the data.
  auto queries = ruvonex::vector::hnsw::testing::clustered(query_count, d, 2, 1);
  for (std::size_t q = 0; q < query_count; ++q) {
    // The large stride scatters the base records over the data: with a million records, query 1
    // starts from record 777777 and query 2 from record 555554.
    const auto& base = data[(q * 7'777'777) % n];
    // The generated query serves as the noise and is overwritten in place: a base value of 1.0 and
    // a generated 0.5 give 1.05.
    for (std::size_t j = 0; j < d; ++j) queries[q][j] = base[j] + 0.1f * queries[q][j];
  }

  // The raw engine's parallel build over the same vectors: the yardstick.
  double raw_seconds;
  {
    // The spans only view the vectors in data, which must stay in place during the build.
    std::vector<std::span<const float>> spans(data.begin(), data.end());
    std::vector<std::uint32_t> slots(n);
    for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<std::uint32_t>(i);
    // The clock starts once spans and slots are ready, so only the build is timed. The block then
    // destroys this index before the store is filled.
    const auto start = Clock::now();
    auto manager = SegmentManager::build_parallel_with_slots_from_refs(
        SegmentConfig::new_config(d), spans, slots);
    raw_seconds = seconds_since(start);
    std::printf("raw engine parallel build: %.2f s (%.0f vectors/s)\n", raw_seconds,
                double(n) / raw_seconds);
  }

  VectorStore store({});
  {
    std::vector<BatchItem> items;
    items.reserve(n);
    // Ids and metadata are made before the clock starts, so the batch figure covers the store's
    // work alone.
    for (std::size_t i = 0; i < n; ++i) items.push_back({id_of(i), data[i], metadata_of(i)});
    const auto start = Clock::now();
    store.set_batch(std::move(items));
    const double s = seconds_since(start);
    std::printf("batch insert: %.2f s (%.0f records/s), %.2f x the raw build\n", s,
                double(n) / s, s / raw_seconds);
  }

  {
    // A separate store lets single inserts start from empty and leaves the one searched below
    // unchanged.
    VectorStore single({});
    const std::size_t m = std::min<std::size_t>(n, 20'000);
    const auto start = Clock::now();
    // Unlike in the batch, making the id and metadata falls inside the timed loop here.
    for (std::size_t i = 0; i < m; ++i) single.set(id_of(i), data[i], metadata_of(i));
    const double s = seconds_since(start);
    std::printf("single insert: %zu records in %.2f s (%.0f records/s)\n", m, s, double(m) / s);
  }

  // Out of 1000 buckets these bounds select 50, 10, 1 and 0.1 percent of the records.
  for (const std::int64_t below : {500, 100, 10, 1}) {
    const MetadataFilter filter = MetadataFilter::Lt{"bucket", static_cast<double>(below)};
    std::vector<std::vector<std::string>> truth(query_count);
    // Each task writes only its own element of truth, so no lock is needed; the exact answers are
    // finished before the search clock starts.
    tbb::parallel_for(std::size_t{0}, query_count,
                      [&](std::size_t q) { truth[q] = exact_filtered(data, queries[q], k, below); });
    std::size_t found = 0, wanted = 0;
    const auto start = Clock::now();
    for (std::size_t q = 0; q < query_count; ++q) {
      const auto hits = store.search_with_options(queries[q], k, &filter, std::nullopt, std::nullopt);
      for (const auto& hit : hits) {
        found += std::count(truth[q].begin(), truth[q].end(), hit.id);
      }
      // Recall is measured against the matches that exist, not against k: if only 3 records pass,
      // finding those 3 counts as full recall. With nothing wanted at all, 1.0 is printed instead
      // of dividing by zero.
      wanted += truth[q].size();
    }
    const double s = seconds_since(start);
    std::printf("filtered search, %5.1f %% selective: %.0f QPS (one thread), recall@%zu %.4f\n",
                double(below) / 10.0, double(query_count) / s, k,
                wanted ? double(found) / double(wanted) : 1.0);
  }

  {
    // c3 is the only category with a 3 in it, so both filters aim at the same records and their
    // counts can be compared.
    const MetadataFilter by_index = MetadataFilter::Eq{"category", "c3"};
    const MetadataFilter by_record = MetadataFilter::Contains{"category", "3"};
    auto start = Clock::now();
    const auto indexed = store.count_by_filter(by_index);
    const double s1 = seconds_since(start);
    start = Clock::now();
    const auto scanned = store.count_by_filter(by_record);
    const double s2 = seconds_since(start);
    std::printf("count by filter: %llu from the index in %.4f s, %llu record by record in %.3f s\n",
                static_cast<unsigned long long>(indexed), s1,
                static_cast<unsigned long long>(scanned), s2);
  }

  {
    std::vector<std::string> gone;
    gone.reserve(n / 2);
    // Even record numbers go, which for an odd n is one more than half: n = 5 removes 0, 2 and 4.
    for (std::size_t i = 0; i < n; i += 2) gone.push_back(id_of(i));
    auto start = Clock::now();
    // Deletion and compaction are timed apart, in this order, so that compaction has deleted
    // records to work on.
    store.delete_batch(gone);
    const double del = seconds_since(start);
    start = Clock::now();
    const std::size_t removed = store.compact();
    const double s = seconds_since(start);
    std::printf("delete 50 %%: %.2f s; compaction of %zu slots: %.2f s\n", del, removed, s);
  }
  return 0;
}
