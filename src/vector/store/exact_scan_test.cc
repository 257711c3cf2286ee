// The exact scans of the store (unfiltered brute force and filtered search
// over a small candidate set) against a model that scores every record with
// the single-pair kernels and sorts stably: same hits, same distance bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/distance/distance.h"
#include "src/vector/store/result_order.h"
#include "src/vector/store/vector_store.h"

namespace ruvonex::vector::store::exact_scan_test {
namespace {

using types::JsonValue;
using types::Metric;

constexpr std::size_t DIMS = 19;  // not a multiple of any SIMD width

std::string id_of(std::size_t i) {
  std::string id = "r";
  id += std::to_string(i);
  return id;
}

struct ModelHit {
  std::string id;
  float distance;
};

float model_distance(Metric metric, const std::vector<float>& q, const std::vector<float>& v) {
  const std::size_t n = q.size();
  switch (metric) {
    case Metric::Cosine: {
      const float qn = std::sqrt(distance::norm_squared(q.data(), n));
      const float vv = distance::norm_squared(v.data(), n);
      if (qn == 0.0f || vv == 0.0f) return std::numeric_limits<float>::quiet_NaN();
      return 1.0f - distance::dot_product(q.data(), v.data(), n) / (qn * std::sqrt(vv));
    }
    case Metric::InnerProduct:
      return -distance::dot_product(q.data(), v.data(), n);
    case Metric::L2:
      break;
  }
  return std::sqrt(distance::l2_distance_squared(q.data(), v.data(), n));
}

// The k nearest of the records that pass, by a stable sort in slot order.
std::vector<ModelHit> model_search(Metric metric, const std::vector<std::vector<float>>& data,
                                   const std::vector<bool>& passes, const std::vector<float>& q,
                                   std::size_t k) {
  std::vector<ModelHit> hits;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (passes[i]) hits.push_back({id_of(i), model_distance(metric, q, data[i])});
  }
  sort_by_distance_and_cut(hits, k, [](const ModelHit& h) { return h.distance; });
  return hits;
}

void expect_same_hits(const std::vector<SearchResult>& found, const std::vector<ModelHit>& model,
                      const std::string& what) {
  ASSERT_EQ(found.size(), model.size()) << what;
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].id, model[i].id) << what << " rank " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(found[i].distance),
              std::bit_cast<std::uint32_t>(model[i].distance))
        << what << " rank " << i;
  }
}

// Record counts around the eight-record groups of the scan, every metric,
// with a zero vector among the records (a NaN distance under cosine) and a
// filter the metadata index answers, so that the candidate set is scored
// exactly.
TEST(ExactScan, FilteredScanMatchesSingleKernelModelBitForBit) {
  const Metric metrics[] = {Metric::L2, Metric::Cosine, Metric::InnerProduct};
  const std::size_t counts[] = {1, 7, 8, 9, 16, 23, 70};
  std::mt19937 rng(7);
  std::normal_distribution<float> value(0.0f, 1.0f);
  for (Metric metric : metrics) {
    for (std::size_t count : counts) {
      VectorStoreOptions options;
      options.metric = metric;
      VectorStore store(options);
      std::vector<std::vector<float>> data(count, std::vector<float>(DIMS));
      std::vector<bool> passes(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (i != 3) {
          for (float& x : data[i]) x = value(rng);
        }
        passes[i] = i % 3 != 1;
        store.set(id_of(i), data[i],
                  JsonValue(JsonValue::Object{{"keep", static_cast<std::int64_t>(passes[i])}}));
      }
      const MetadataFilter indexed = MetadataFilter::Gte{"keep", 1};
      for (std::size_t k : {std::size_t{1}, std::size_t{5}, count}) {
        std::vector<float> q(DIMS);
        for (float& x : q) x = value(rng);
        std::string what = "metric ";
        what += std::to_string(static_cast<int>(metric));
        what += " count ";
        what += std::to_string(count);
        what += " k ";
        what += std::to_string(k);
        const auto model = model_search(metric, data, passes, q, k);
        expect_same_hits(store.search_with_options(q, k, &indexed, std::nullopt, std::nullopt),
                         model, what);
      }
    }
  }
}

// The index lists a range's slots value by value, not in slot order. With
// only three distinct vectors nearly every hit ties, and ties still rank by
// slot, for every kind of comparison and on either side of the k up to which
// the listed order is scanned as it comes.
TEST(ExactScan, RangesOverManyValuesRankTiesBySlot) {
  constexpr std::size_t COUNT = 90;
  std::mt19937 rng(17);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<std::vector<float>> distinct(3, std::vector<float>(DIMS));
  for (std::vector<float>& v : distinct) {
    for (float& x : v) x = value(rng);
  }
  using F = MetadataFilter;
  const std::pair<MetadataFilter, std::function<bool(std::int64_t)>> filters[] = {
      {F::Lt{"b", 5}, [](std::int64_t b) { return b < 5; }},
      {F::Lte{"b", 5}, [](std::int64_t b) { return b <= 5; }},
      {F::Gt{"b", 1}, [](std::int64_t b) { return b > 1; }},
      {F::Gte{"b", 1.5}, [](std::int64_t b) { return b >= 2; }},
      {F::Eq{"b", JsonValue(3.0)}, [](std::int64_t b) { return b == 3; }},
  };
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    VectorStoreOptions options;
    options.metric = metric;
    VectorStore store(options);
    std::vector<std::vector<float>> data(COUNT);
    std::vector<std::int64_t> bucket(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) {
      // Slot order and value order disagree: values fall 6, 5, ..., 0, 6, ...
      bucket[i] = 6 - static_cast<std::int64_t>(i % 7);
      data[i] = distinct[(i * 5) % 3];
      store.set(id_of(i), data[i], JsonValue(JsonValue::Object{{"b", bucket[i]}}));
    }
    std::vector<float> q(DIMS);
    for (float& x : q) x = value(rng);
    for (std::size_t f = 0; f < std::size(filters); ++f) {
      std::vector<bool> passes(COUNT);
      for (std::size_t i = 0; i < COUNT; ++i) passes[i] = filters[f].second(bucket[i]);
      for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{32}, std::size_t{40}}) {
        std::string what = "metric ";
        what += std::to_string(static_cast<int>(metric));
        what += " filter ";
        what += std::to_string(f);
        what += " k ";
        what += std::to_string(k);
        expect_same_hits(store.search_with_options(q, k, &filters[f].first, std::nullopt, std::nullopt),
                         model_search(metric, data, passes, q, k), what);
      }
    }
  }
}

// Deleted records never reach the scan, whatever groups of eight they
// would have fallen in.
TEST(ExactScan, ScanSkipsDeletedRecords) {
  constexpr std::size_t COUNT = 41;
  std::mt19937 rng(11);
  std::normal_distribution<float> value(0.0f, 1.0f);
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    VectorStoreOptions options;
    options.metric = metric;
    VectorStore store(options);
    std::vector<std::vector<float>> data(COUNT, std::vector<float>(DIMS));
    std::vector<bool> live(COUNT);
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < COUNT; ++i) {
      for (float& x : data[i]) x = value(rng);
      store.set(id_of(i), data[i],
                JsonValue(JsonValue::Object{{"n", static_cast<std::int64_t>(i)}}));
      live[i] = i % 4 == 0;
      if (!live[i]) gone.push_back(id_of(i));
    }
    store.delete_batch(gone);
    const MetadataFilter none_excluded = MetadataFilter::Gte{"n", 0};
    std::vector<float> q(DIMS);
    for (float& x : q) x = value(rng);
    expect_same_hits(store.search_with_options(q, 6, &none_excluded, std::nullopt, std::nullopt),
                     model_search(metric, data, live, q, 6), "filtered");
  }
}

}  // namespace
}  // namespace ruvonex::vector::store::exact_scan_test
