#include "src/vector/store/persistence/store_open.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "src/distance/distance.h"
#include "src/ruvo/error.h"
#include "src/ruvo/file.h"
#include "src/ruvo/header.h"
#include "src/ruvo/manifest.h"
#include "src/ruvo/ruvo_testing.h"
#include "src/vector/error/store_error.h"
#include "src/vector/store/errors_testing.h"

namespace ruvonex::vector::store::persistence::store_open_test {
namespace {

using ruvo::testing::TempDir;
using types::JsonValue;

std::vector<float> vec_for(int i, std::size_t d = 4) {
  std::vector<float> v(d);
  for (std::size_t j = 0; j < d; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) - 5.0f;
  v[0] = static_cast<float>(i);
  return v;
}

using testing::error_of;

VectorStoreOptions options_with(std::size_t d) {
  VectorStoreOptions options;
  options.dimensions = d;
  return options;
}

void expect_record(const VectorStore& store, int i, const std::string& metadata) {
  const auto got = store.get("id" + std::to_string(i));
  ASSERT_TRUE(got.has_value()) << i;
  EXPECT_EQ(got->first, vec_for(i)) << i;
  EXPECT_EQ(got->second, JsonValue::parse(metadata)) << i;
}

// Rewrites the manifest of the main file at path with the first
// occurrence of the id `from` written as `to` (of the same length), so that
// the record table lists one id twice, as only a damaged or foreign file
// does. Everything else keeps its bytes and order.
void rename_id_in_manifest(const std::string& path, const std::string& from, const std::string& to) {
  std::vector<std::uint8_t> file = ruvo::testing::read_bytes(path);
  const auto footer = ruvo::header::RuvoFooter::from_bytes(
      std::span<const std::uint8_t>(file).last(ruvo::header::FOOTER_SIZE));
  const std::size_t start = footer.manifest_offset + ruvo::header::MANIFEST_HEADER_SIZE;
  std::vector<std::uint8_t> encoded(file.begin() + static_cast<std::ptrdiff_t>(start),
                                    file.begin() + static_cast<std::ptrdiff_t>(footer.total_len));
  const auto at = std::search(encoded.begin(), encoded.end(), from.begin(), from.end());
  ASSERT_NE(at, encoded.end());
  std::copy(to.begin(), to.end(), at);
  file.resize(footer.manifest_offset);
  const auto head = ruvo::header::ManifestHeader::create(encoded).to_bytes();
  file.insert(file.end(), head.begin(), head.end());
  file.insert(file.end(), encoded.begin(), encoded.end());
  const auto tail = ruvo::header::RuvoFooter::create(footer.manifest_offset, file.size()).to_bytes();
  file.insert(file.end(), tail.begin(), tail.end());
  ruvo::testing::write_bytes(path, file);
}

// A main file whose record table names one id at two slots opens with the
// id at the slot of its last place in the list, as the map it stands for
// holds it, and the other slot empty: not the later slot, which a table
// built slot by slot would keep.
TEST(StoreOpen, AnIdListedTwiceKeepsItsLastPlace) {
  TempDir dir;
  const std::string path = dir.file("db");
  constexpr int COUNT = 8;
  {
    auto store = open_with_options(path, options_with(4));
    for (int i = 0; i < COUNT; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    store->flush();
  }
  // An id listed before one of a smaller slot takes that one's name.
  std::vector<std::pair<std::string, std::uint32_t>> listed;
  {
    auto file = ruvo::file::RuvoFile::open(path, ruvo::manifest::ReverseIds::Skip,
                                           ruvo::manifest::RecordTable::Views);
    for (const ruvo::manifest::IdView& view : file->manifest().id_views) {
      listed.emplace_back(std::string(view.id), view.slot);
    }
  }
  ASSERT_EQ(listed.size(), std::size_t{COUNT});
  std::size_t earlier = 0;
  std::size_t later = 1;
  for (std::size_t a = 0; a < listed.size(); ++a) {
    for (std::size_t b = a + 1; b < listed.size(); ++b) {
      if (listed[b].second < listed[a].second) std::tie(earlier, later) = std::pair{a, b};
    }
  }
  const auto [renamed, renamed_slot] = listed[earlier];
  const auto [kept_id, kept_slot] = listed[later];
  rename_id_in_manifest(path + ".ruvo", renamed, kept_id);
  auto store = open(path);
  EXPECT_EQ(store->len(), std::uint32_t{COUNT - 1});
  const auto kept = store->get(kept_id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->first, vec_for(static_cast<int>(kept_slot)));
  EXPECT_FALSE(store->get(renamed).has_value());
  EXPECT_LT(kept_slot, renamed_slot);
}

TEST(StoreOpen, NewDatabaseFiles) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(128));
    EXPECT_EQ(std::filesystem::file_size(path + ".ruvo"), 4188u);
    EXPECT_TRUE(std::filesystem::exists(path + ".wal"));
    EXPECT_EQ(store->dimensions(), 128u);
  }
  const std::string bare = dir.file("bare");
  auto store = open(bare);
  EXPECT_EQ(store->dimensions(), 0u);
  EXPECT_TRUE(std::filesystem::exists(bare + ".ruvo"));
  store.reset();
  store = open_with_dimensions(bare, 384);
  EXPECT_EQ(store->dimensions(), 384u);
}

TEST(StoreOpen, PathNamingTheMainFileKeepsSiblingsBesideIt) {
  TempDir dir;
  const std::string path = dir.file("named.ruvo");
  {
    auto store = open_with_options(path, options_with(4));
    store->set("a", vec_for(1), JsonValue::parse("{}"));
    store->flush();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".ruvo"));
  EXPECT_TRUE(std::filesystem::is_directory(path + ".segments"));
  EXPECT_TRUE(open(path)->contains("a"));
}

TEST(RemoveDatabase, RemovesEveryFileOfTheDatabaseAndNothingBeside) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    for (int i = 0; i < 3; ++i)
      store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    store->flush();
  }
  std::filesystem::create_directories(path + "/collections/child");
  for (const char* other : {"db2.ruvo", "db.other", "db.wal.bak"}) {
    std::filesystem::copy_file(path + ".ruvo", dir.file(other));
  }
  remove_database(path);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"db.other", "db.wal.bak", "db2.ruvo"}));
  EXPECT_EQ(open(path)->len(), 0u);
}

TEST(RemoveDatabase, AMainFileThatCannotBeRemovedKeepsEverything) {
  TempDir dir;
  const std::string path = dir.file("db");
  open_with_options(path, options_with(4));
  std::filesystem::remove(path + ".ruvo");
  std::filesystem::create_directories(path + ".ruvo/inside");  // unlink fails on a folder
  EXPECT_THROW(remove_database(path), ruvo::RuvoError);
  EXPECT_TRUE(std::filesystem::exists(path + ".wal"));
}

TEST(StoreOpen, SecondOpenIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto first = open_with_options(path, options_with(4));
  EXPECT_EQ(error_of([&] { open(path); }).rfind("Database is locked by another process", 0), 0u);
  EXPECT_EQ(error_of([&] { open_with_options(path, options_with(4)); })
                .rfind("Database is locked by another process", 0),
            0u);
  first.reset();
  EXPECT_NO_THROW(open(path));
}

TEST(StoreOpen, DimensionOverflowCreatesNothing) {
  TempDir dir;
  const std::string path = dir.file("db");
  EXPECT_EQ(error_of([&] { open_with_options(path, options_with(std::size_t{1} << 33)); }),
            "dimensions overflow u32");
  EXPECT_FALSE(std::filesystem::exists(path + ".ruvo"));
}

TEST(StoreOpen, NewDatabaseInAnExistingDirectoryKeepsEveryOptionWithoutAFlush) {
  TempDir dir;
  const std::string path = dir.file("folder");
  std::filesystem::create_directory(path);
  VectorStoreOptions options = options_with(4);
  options.ef_search = 70;
  options.quantization = true;
  {
    auto store = open_with_options(path, options);
    store->set("a", vec_for(1), JsonValue::parse("{}"));
  }
  auto store = open(path);
  EXPECT_TRUE(store->contains("a"));
  EXPECT_TRUE(store->is_quantized());
  EXPECT_EQ(store->ef_search(), 70u);
  EXPECT_EQ(store->dimensions(), 4u);
}

TEST(StoreOpen, PersistGivesAnInMemoryStoreItsFiles) {
  TempDir dir;
  const std::string path = dir.file("multi");
  muvera::MultiVectorConfig config;
  config.repetitions = 3;
  config.seed = 7;
  const std::size_t fde_dimension = [&] {
    auto store = persist(VectorStore::multi_vector_with(16, config), path);
    EXPECT_TRUE(store->is_persistent());
    EXPECT_EQ(store->storage_path(), path);
    const std::size_t d = store->dimensions();
    EXPECT_EQ(error_of([&] { store = persist(std::move(store), dir.file("other")); }),
              "Store already has persistence enabled");
    EXPECT_FALSE(std::filesystem::exists(dir.file("other") + ".ruvo"));
    return d;
  }();
  // Reopened without a flush: still the same multi-vector store.
  auto store = open(path);
  ASSERT_TRUE(store->is_multi_vector());
  EXPECT_EQ(store->muvera_encoder()->config().repetitions, 3);
  EXPECT_EQ(store->muvera_encoder()->config().seed, 7u);
  EXPECT_EQ(store->muvera_encoder()->token_dimension(), 16u);
  EXPECT_EQ(store->dimensions(), fde_dimension);
  EXPECT_EQ(store->metric(), types::Metric::InnerProduct);
}

// How the records reach the files before the reopen.
enum class Durability { SingleInsertsOnly, Flushed, BatchThenFlush, FlushThenMoreInserts };

class StoreReopen : public ::testing::TestWithParam<Durability> {};

TEST_P(StoreReopen, RestoresRecordsMetadataSettingsAndSearch) {
  TempDir dir;
  const std::string path = dir.file("db");
  VectorStoreOptions options = options_with(4);
  options.m = 8;
  options.ef_construction = 40;
  options.ef_search = 60;
  options.metric = types::Metric::Cosine;
  std::vector<SearchResult> before;
  {
    auto store = open_with_options(path, options);
    const int n = 150;  // enough for the engine to exist after the reopen
    if (GetParam() == Durability::BatchThenFlush) {
      std::vector<BatchItem> batch;
      for (int i = 0; i < n; ++i) {
        batch.push_back({"id" + std::to_string(i), vec_for(i),
                         JsonValue::parse("{\"i\":" + std::to_string(i) + "}")});
      }
      store->set_batch(std::move(batch));
    } else {
      for (int i = 0; i < n; ++i) {
        store->set("id" + std::to_string(i), vec_for(i),
                   JsonValue::parse("{\"i\":" + std::to_string(i) + "}"));
        if (GetParam() == Durability::FlushThenMoreInserts && i == 100) store->flush();
      }
    }
    const std::vector<std::string> gone = {"id3", "id77"};
    store->delete_batch(gone);
    if (GetParam() != Durability::SingleInsertsOnly &&
        GetParam() != Durability::FlushThenMoreInserts) {
      store->flush();
    }
    before = store->search_with_options(vec_for(42), 5, nullptr, std::nullopt, std::nullopt);
  }
  auto store = open_with_options(path, options_with(4));
  EXPECT_EQ(store->len(), 148u);
  EXPECT_FALSE(store->contains("id3"));
  EXPECT_FALSE(store->contains("id77"));
  expect_record(*store, 0, R"({"i":0})");
  expect_record(*store, 149, R"({"i":149})");
  // The settings are in the main file from its creation on, also for a
  // database that was never flushed.
  EXPECT_EQ(store->metric(), types::Metric::Cosine);
  EXPECT_EQ(store->ef_search(), 60u);

  const auto after = store->search_with_options(vec_for(42), 5, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);

  // The metadata index covers every record, also those the log brought back.
  const MetadataFilter filter = MetadataFilter::Eq{"i", JsonValue::parse("149")};
  EXPECT_EQ(store->count_by_filter(filter), 1u);
  const auto hits = store->knn_search_with_filter_ef(vec_for(0), 3, filter, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "id149");
}

INSTANTIATE_TEST_SUITE_P(All, StoreReopen,
                         ::testing::Values(Durability::SingleInsertsOnly, Durability::Flushed,
                                           Durability::BatchThenFlush,
                                           Durability::FlushThenMoreInserts));

// prefix followed by n.
std::string numbered(std::string prefix, std::size_t n) {
  prefix += std::to_string(n);
  return prefix;
}

// Vectors of random bits (no two alike, any sign and exponent) that a
// store must give back bit for bit.
std::vector<float> random_vector(std::mt19937& draw, std::size_t d) {
  std::normal_distribution<float> value(0.0f, 3.0f);
  std::vector<float> v(d);
  for (float& x : v) x = value(draw);
  return v;
}

// The store holds exactly the model's records, vectors bit for bit, with
// their self dots, and a search finds the first and last by their vectors.
void expect_vectors(const VectorStore& store, const std::map<std::string, std::vector<float>>& model,
                    const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(store.len(), model.size());
  for (const auto& [id, vector] : model) {
    const auto got = store.get(id);
    ASSERT_TRUE(got.has_value()) << id;
    ASSERT_EQ(got->first.size(), vector.size()) << id;
    EXPECT_EQ(std::memcmp(got->first.data(), vector.data(), vector.size() * sizeof(float)), 0) << id;
  }
  std::size_t walked = 0;
  store.records().for_each_live_vector([&](std::uint32_t, std::span<const float> v, float self_dot) {
    ++walked;
    EXPECT_EQ(self_dot, distance::norm_squared(v.data(), v.size()));
  });
  EXPECT_EQ(walked, model.size());
  for (const std::string& id : {model.begin()->first, model.rbegin()->first}) {
    const auto hits = store.search_with_options(model.at(id), 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u) << id;
    EXPECT_EQ(hits[0].id, id);
  }
}

// One database through every change of its files, reopened after each:
// rows read from the vector file where an open left them, rows of records
// the log brings back past them, checkpoints that grow the file and one
// that replaces it after a compaction, metadata updates, replacements and
// deletes, and a store emptied and filled again.
TEST(StoreReopen, VectorsComeBackBitForBitThroughEveryChangeOfTheFiles) {
  constexpr std::size_t D = 7;
  TempDir dir;
  const std::string path = dir.file("db");
  std::mt19937 draw(11);
  std::map<std::string, std::vector<float>> model;
  int next = 0;
  auto batch_of = [&](int count) {
    std::vector<BatchItem> batch;
    for (int i = 0; i < count; ++i, ++next) {
      std::string id = numbered("r", next);
      model[id] = random_vector(draw, D);
      batch.push_back({id, model[id], JsonValue::parse("{}")});
    }
    return batch;
  };
  auto set_one = [&](VectorStore& store, const std::string& id) {
    model[id] = random_vector(draw, D);
    store.set(id, model[id], JsonValue::parse("{\"n\":1}"));
  };
  auto remove = [&](VectorStore& store, int first, int count) {
    std::vector<std::string> ids;
    for (int i = first; i < first + count; ++i) {
      ids.push_back(numbered("r", i));
      model.erase(ids.back());
    }
    store.delete_batch(ids);
  };
  {
    auto store = open_with_options(path, options_with(D));
    store->set_batch(batch_of(300));
    store->flush();
  }
  {
    // Records logged after the rows the open maps, then reopened without a
    // flush: the log puts them in slots past those rows.
    auto store = open(path);
    expect_vectors(*store, model, "first reopen");
    for (int i = 0; i < 20; ++i) set_one(*store, numbered("r", next++));
    set_one(*store, "r5");  // replaced: a new slot, the old row stays
    store->update("r6", std::nullopt, JsonValue::parse("{\"m\":2}"));
    remove(*store, 10, 5);
  }
  {
    auto store = open(path);
    expect_vectors(*store, model, "log replayed past the mapped rows");
    EXPECT_EQ(store->get("r6")->second, JsonValue::parse("{\"m\":2}"));
    // A flush writes the new rows, growing the vector file under the rows
    // the table reads.
    store->set_batch(batch_of(100));
    set_one(*store, "r7");
    store->flush();
    expect_vectors(*store, model, "after a flush that grew the vector file");
  }
  {
    auto store = open(path);
    expect_vectors(*store, model, "reopen after growth");
    // More than a quarter deleted: the flush compacts and replaces the file.
    remove(*store, 0, 150);
    store->flush();
    expect_vectors(*store, model, "after a compacting flush");
    set_one(*store, "after-compaction");
  }
  {
    auto store = open(path);
    expect_vectors(*store, model, "reopen after compaction");
    std::vector<std::string> all;
    for (const auto& [id, vector] : model) all.push_back(id);
    store->delete_batch(all);
    model.clear();
    store->flush();  // no slot left: the vector file is emptied
    EXPECT_EQ(store->len(), 0u);
    store->set_batch(batch_of(50));
    store->flush();
    expect_vectors(*store, model, "emptied and filled again");
  }
  auto store = open(path);
  expect_vectors(*store, model, "last reopen");
}

// Readers of the rows an open left in the vector file's mapping, while
// checkpoints grow the file and rewrite rows in it.
TEST(StoreReopen, ReadersOfReopenedRowsRunBesideCheckpointsThatGrowTheFile) {
  constexpr std::size_t D = 16;
  TempDir dir;
  const std::string path = dir.file("db");
  std::mt19937 draw(5);
  std::vector<std::vector<float>> first;
  {
    // The rows and their file are what is watched here, not the graph: a
    // small one keeps the builds and merges of the rounds cheap. The stored
    // settings hold for the reopened store too.
    VectorStoreOptions options = options_with(D);
    options.m = 4;
    options.ef_construction = 8;
    auto store = open_with_options(path, options);
    std::vector<BatchItem> batch;
    for (int i = 0; i < 500; ++i) {
      first.push_back(random_vector(draw, D));
      batch.push_back({numbered("r", i), first.back(), JsonValue::parse("{}")});
    }
    store->set_batch(std::move(batch));
    store->flush();
  }
  auto store = open(path);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> mismatches{0};
  std::thread reader([&] {
    for (std::size_t i = 0; !done.load(); i = (i + 7) % first.size()) {
      const auto got = store->get(numbered("r", i));
      if (!got || got->first != first[i]) mismatches.fetch_add(1);
    }
  });
  for (int round = 0; round < 30; ++round) {
    std::vector<BatchItem> batch;
    for (int i = 0; i < 200; ++i) {
      batch.push_back({numbered(numbered("n", round) + "_", i), random_vector(draw, D),
                       JsonValue::parse("{}")});
    }
    store->set_batch(std::move(batch));
    // A metadata update makes a reopened row dirty: the flush writes it
    // again, in place.
    store->update(numbered("r", round), std::nullopt, JsonValue::parse("{\"round\":1}"));
    store->flush();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(mismatches.load(), 0u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(store->get(numbered("r", i))->first, first[i]);
}

TEST(StoreReopen, ReopenSettingsApplyOnlyToThisStore) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    VectorStoreOptions options = options_with(4);
    options.m = 8;
    open_with_options(path, options)->flush();
  }
  VectorStoreOptions reopen = options_with(4);
  reopen.m = 32;
  reopen.metric = types::Metric::InnerProduct;
  reopen.ef_search = 200;
  auto store = open_with_options(path, reopen);
  EXPECT_EQ(store->metric(), types::Metric::L2);
  EXPECT_EQ(store->ef_search(), 200u);
}

TEST(StoreFlush, BatchInsertsAreDurableOnlyAfterACheckpoint) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_batch({{"kept", vec_for(1), JsonValue::parse("{}")}});
    store->flush();
    store->set_batch({{"lost", vec_for(2), JsonValue::parse("{}")}});
    // Dropped without a flush: the second batch never reached a file.
  }
  auto store = open(path);
  EXPECT_TRUE(store->contains("kept"));
  EXPECT_FALSE(store->contains("lost"));
}

TEST(StoreFlush, CompactsOnlyAboveAQuarterDeleted) {
  for (const int deleted : {25, 26}) {
    TempDir dir;
    auto store = open_with_options(dir.file("db"), options_with(4));
    std::vector<BatchItem> batch;
    for (int i = 0; i < 100; ++i) batch.push_back({"id" + std::to_string(i), vec_for(i), {}});
    store->set_batch(std::move(batch));
    std::vector<std::string> ids;
    for (int i = 0; i < deleted; ++i) ids.push_back("id" + std::to_string(i));
    store->delete_batch(ids);
    store->flush();
    EXPECT_EQ(store->records().slot_count(), deleted == 25 ? 100u : 74u) << deleted;
    store.reset();
    store = open(dir.file("db"));
    EXPECT_EQ(store->len(), static_cast<std::uint32_t>(100 - deleted));
    expect_record(*store, 99, "null");
  }
}

TEST(StoreFlush, LogSizeCheckpointWithAVectorFileLeavesTheMainFileAlone) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set("a", vec_for(1), JsonValue::parse(R"({"k":"a"})"));
    store->flush();  // creates the vector file
    const auto main_before = ruvo::testing::read_bytes(path + ".ruvo");
    store->set("b", vec_for(2), JsonValue::parse(R"({"k":"b"})"));
    store->set_batch({{"c", vec_for(3), JsonValue::parse(R"({"k":"c"})")}});
    store->checkpoint_wal_locked();
    EXPECT_EQ(ruvo::testing::read_bytes(path + ".ruvo"), main_before);
    EXPECT_TRUE(std::filesystem::exists(path + ".records"));
  }
  auto store = open(path);
  EXPECT_EQ(store->len(), 3u);
  EXPECT_EQ(store->get("c")->first, vec_for(3));
  EXPECT_EQ(store->count_by_filter(MetadataFilter(MetadataFilter::Eq{"k", JsonValue::parse("\"c\"")})), 1u);
}

// Records that a log-size checkpoint moved out of the log reach the engine
// at the next open from the records snapshot; a later session's checkpoint
// must keep listing them until a flush saves them with the segments.
TEST(StoreFlush, LogSizeCheckpointsOfTwoSessionsKeepEveryRecordSearchable) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_batch({{"id0", vec_for(0), {}}, {"id1", vec_for(1), {}}});
    store->flush();
    store->set("id2", vec_for(2), {});
    store->checkpoint_wal_locked();
  }
  {
    auto store = open(path);
    store->set("id3", vec_for(3), {});
    store->checkpoint_wal_locked();
  }
  auto store = open(path);
  ASSERT_EQ(store->len(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto hits =
        store->search_with_options(vec_for(i), 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].id, "id" + std::to_string(i));
    EXPECT_EQ(hits[0].distance, 0.0f) << i;
  }
}

TEST(StoreFlush, LogSizeCheckpointWithoutAVectorFileRewritesTheMainFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_batch({{"c", vec_for(3), {}}});
    store->checkpoint_wal_locked();
    EXPECT_FALSE(std::filesystem::exists(path + ".segments"));
  }
  EXPECT_TRUE(open(path)->contains("c"));
}

TEST(StoreFlush, InMemoryStoreFlushWritesNothing) {
  VectorStore store(options_with(4));
  store.set("a", vec_for(1), {});
  EXPECT_NO_THROW(store.flush());
  EXPECT_FALSE(store.storage_path().has_value());
}


TEST(StoreFlush, LoggedWorkAfterAFullLogSizeCheckpointSurvives) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    for (int i = 0; i < 5; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    const std::vector<std::string> gone = {"id1"};
    store->delete_batch(gone);
    store->checkpoint_wal_locked();
    store->set("id5", vec_for(5), JsonValue::parse("{}"));
  }
  auto store = open(path);
  EXPECT_EQ(store->len(), 5u);
  for (int i : {0, 2, 3, 4, 5}) EXPECT_TRUE(store->contains("id" + std::to_string(i))) << i;
}


// A process that stops inside a checkpoint after the log's epoch has
// advanced but before the log was emptied leaves records in the log that the
// checkpoint already holds. They are replayed again at open, which changes
// nothing, and work logged by later sessions is kept.
TEST(StoreFlush, StopBetweenEpochAdvanceAndEmptyLogLosesNothing) {
  const struct {
    const char* name;
    bool vectors_only;
  } cases[] = {{"main-file rewrite", false}, {"vectors-only checkpoint", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto store = open_with_options(path, options_with(4));
      store->set("id9", vec_for(9), JsonValue::parse("{}"));
      store->flush();  // a vector file, so the log-size checkpoint stays cheap
      for (int i = 0; i < 5; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
      store->delete_batch(std::vector<std::string>{"id1"});
      const auto log = ruvo::testing::read_bytes(path + ".wal");
      if (c.vectors_only) {
        store->checkpoint_wal_locked();
        ASSERT_TRUE(std::filesystem::exists(path + ".records"));
      } else {
        store->flush();
      }
      ruvo::testing::write_bytes(path + ".wal", log);
    }
    {
      auto store = open(path);
      EXPECT_EQ(store->len(), 5u);
      store->set("id5", vec_for(5), JsonValue::parse("{}"));
      store->delete_batch(std::vector<std::string>{"id2"});
    }
    auto store = open(path);
    EXPECT_EQ(store->len(), 5u);
    for (int i : {0, 3, 4, 5, 9}) expect_record(*store, i, "{}");
  }
}

// A log record that fails its checksum while later ones verify is damage,
// not a stop inside an append that was never synced: the open skips it, as
// it skips a failing last record, but says that what it held is lost.
TEST(StoreOpen, ALogRecordDamagedBeforeOthersIsReportedLost) {
  const struct {
    const char* name;
    int damaged;  // the record whose id is flipped in the log
    bool reported;
  } cases[] = {{"a record in the middle", 1, true}, {"the last record", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir copy;
    const std::string path = dir.file("db");
    const std::string killed = copy.file("db");
    {
      auto store = open_with_options(path, options_with(4));
      store->set("id9", vec_for(9), JsonValue::parse("{}"));
      store->flush();
      for (int i = 0; i < 4; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
      // The files as a writer killed now leaves them: the four records in
      // the log only.
      for (const char* ext : {".ruvo", ".wal", ".wal.meta", ".vecs"}) {
        if (std::filesystem::exists(path + ext)) {
          ruvo::testing::write_bytes(killed + ext, ruvo::testing::read_bytes(path + ext));
        }
      }
    }
    auto log = ruvo::testing::read_bytes(killed + ".wal");
    const std::string id = "id" + std::to_string(c.damaged);
    const auto at = std::search(log.begin(), log.end(), id.begin(), id.end());
    ASSERT_NE(at, log.end());
    *at ^= 0x01;
    ruvo::testing::write_bytes(killed + ".wal", log);

    auto store = open(killed);
    EXPECT_EQ(store->len(), 4u);
    for (int i : {0, 1, 2, 3, 9}) {
      if (i != c.damaged) expect_record(*store, i, "{}");
    }
    std::vector<std::string> about_the_log;
    for (const std::string& repair : store->take_open_repairs()) {
      if (repair.find("write-ahead log") != std::string::npos) about_the_log.push_back(repair);
    }
    if (c.reported) {
      EXPECT_EQ(about_the_log, std::vector<std::string>{"1 record of the write-ahead log '" + killed +
                                                        ".wal' could not be read and was skipped; what it "
                                                        "held is lost"});
    } else {
      EXPECT_TRUE(about_the_log.empty());
    }
  }
}

// A flush that compacts builds a new engine and saves it before the main
// file records the new numbering. A process that stops in between leaves
// the older main file beside segments numbered for other slots; they must
// never be taken for the older file's, whatever their generation counts.
TEST(StoreFlush, StopAfterACompactingFlushSavedItsSegmentsKeepsSearchesRight) {
  const struct {
    int deleted;
    int flushes_before;
  } cases[] = {{2, 0}, {2, 1}, {3, 0}, {3, 2}, {4, 0}, {4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("deleted " + std::to_string(c.deleted) + ", flushes before " +
                 std::to_string(c.flushes_before));
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto store = open_with_options(path, options_with(4));
      for (int i = 0; i < 6; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
      store->flush();
      for (int f = 0; f < c.flushes_before; ++f) {
        store->set("id" + std::to_string(10 + f), vec_for(10 + f), JsonValue::parse("{}"));
        store->flush();
      }
      for (int i = 0; i < c.deleted; ++i) {
        store->delete_batch(std::vector<std::string>{"id" + std::to_string(i)});
      }
      std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
      for (const char* ext : {".ruvo", ".wal", ".wal.meta", ".vecs"}) {
        files.emplace_back(path + ext, ruvo::testing::read_bytes(path + ext));
      }
      store->flush();  // compacts
      for (const auto& [file, bytes] : files) ruvo::testing::write_bytes(file, bytes);
    }
    auto store = open(path);
    EXPECT_EQ(store->len(), 6u + c.flushes_before - c.deleted);
    for (const std::string& id : store->ids()) {
      const auto stored = store->get(id);
      const auto hits = store->search_with_options(stored->first, 1, nullptr, std::nullopt, std::nullopt);
      ASSERT_EQ(hits.size(), 1u) << id;
      EXPECT_EQ(hits[0].id, id);
      EXPECT_EQ(hits[0].distance, 0.0f) << id;
    }
  }
}

// A batch that repeats a new id stores it twice, the later slot replacing
// the earlier; the earlier slot's metadata must leave the index with it. A
// flush saves the index as it is, and the open that reads it back finds
// the earlier slot empty.
TEST(StoreReopen, FilterCountsAfterABatchRepeatedANewIdMatchTheRecords) {
  TempDir dir;
  const std::string path = dir.file("db");
  const MetadataFilter in_group_2(MetadataFilter::Eq{"g", JsonValue(2)});
  {
    auto store = open_with_options(path, options_with(4));
    // Enough records that the flush does not compact the tombstone away.
    for (int i = 0; i < 6; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{\"g\":0}"));
    store->set_batch({{"x", vec_for(7), JsonValue::parse("{\"g\":2}")},
                      {"x", vec_for(8), JsonValue::parse("{\"g\":1}")},
                      {"y", vec_for(9), JsonValue::parse("{\"g\":2}")}});
    EXPECT_EQ(store->count_by_filter(in_group_2), 1u);
    store->flush();
  }
  {
    auto file = ruvo::file::RuvoFile::open(path);
    const auto saved = file->take_record_table();
    ASSERT_TRUE(saved.metadata_index.has_value());
    const auto index = metadata::MetadataIndex::from_bytes(*saved.metadata_index);
    const auto slots = in_group_2.evaluate_bitmap(index);
    ASSERT_TRUE(slots.has_value());
    EXPECT_EQ(slots->cardinality(), 1u) << "the saved index names the replaced slot";
  }
  auto store = open(path);
  EXPECT_EQ(store->count_by_filter(in_group_2), 1u);
  EXPECT_EQ(store->get("x")->first, vec_for(8));
}

// Writes records "id0".."id4" and a flush, then "id5".."id7" and a deletion
// of "id1" that a log-size checkpoint moves into the records snapshot, so
// that only P.records and P.vecs hold them.
void write_records_past_the_main_file(const std::string& path) {
  auto store = open_with_options(path, options_with(4));
  for (int i = 0; i < 5; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
  store->flush();
  for (int i = 5; i < 8; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
  store->delete_batch(std::vector<std::string>{"id1"});
  store->checkpoint_wal_locked();
  ASSERT_EQ(ruvo::testing::read_bytes(path + ".wal").size(), 0u);
}

// A records snapshot that fails its checks holds records found nowhere
// else: the open refuses, naming the file, rather than open without them.
TEST(StoreReopen, DamagedOrMissingRecordsSnapshotIsRefusedByName) {
  using Damage = std::function<void(std::vector<std::uint8_t>&)>;
  const auto cut_to = [](std::size_t n) { return Damage([n](auto& b) { b.resize(n); }); };
  const auto flip = [](std::size_t at) { return Damage([at](auto& b) { b.at(at) ^= 0x40; }); };
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"cut to 0 bytes", cut_to(0)},
      {"cut to 7 bytes", cut_to(7)},
      {"cut to 8 bytes", cut_to(8)},
      {"cut to 12 bytes", cut_to(12)},
      {"cut to a quarter", [](auto& b) { b.resize(b.size() / 4); }},
      {"cut inside the epoch", [](auto& b) { b.resize(b.size() - 7); }},
      {"byte 0 flipped", flip(0)},
      {"byte 4 flipped", flip(4)},
      {"byte 11 flipped", flip(11)},
      {"byte 15 flipped", flip(15)},
      {"an id's byte flipped", flip(17)},
      {"removed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    write_records_past_the_main_file(path);
    const std::string records = path + ".records";
    const auto good = ruvo::testing::read_bytes(records);
    if (c.damage) {
      auto bytes = good;
      c.damage(bytes);
      ruvo::testing::write_bytes(records, bytes);
    } else {
      std::filesystem::remove(records);
    }
    const std::string error = error_of([&] { open(path); });
    EXPECT_EQ(error.rfind("Records snapshot is", 0), 0u) << error;
    EXPECT_NE(error.find(records), std::string::npos) << error;
    // Nothing was lost meanwhile: with the file back, everything is there.
    ruvo::testing::write_bytes(records, good);
    auto store = open(path);
    EXPECT_EQ(store->len(), 7u);
    EXPECT_FALSE(store->contains("id1"));
    for (int i : {0, 2, 3, 4, 5, 6, 7}) expect_record(*store, i, "{}");
  }
}

// A damaged records snapshot is passed over when the main file and the log
// still hold every record: here the checkpoint that wrote it stopped before
// it emptied the log.
TEST(StoreReopen, DamagedRecordsSnapshotIsPassedOverWhenTheLogHoldsItsRecords) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    for (int i = 0; i < 5; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    store->flush();
    for (int i = 5; i < 8; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    store->delete_batch(std::vector<std::string>{"id1"});
    const auto log = ruvo::testing::read_bytes(path + ".wal");
    const auto meta = ruvo::testing::read_bytes(path + ".wal.meta");
    store->checkpoint_wal_locked();
    ruvo::testing::write_bytes(path + ".wal", log);
    ruvo::testing::write_bytes(path + ".wal.meta", meta);
  }
  auto bytes = ruvo::testing::read_bytes(path + ".records");
  bytes.resize(bytes.size() / 2);
  ruvo::testing::write_bytes(path + ".records", bytes);
  auto store = open(path);
  EXPECT_EQ(store->len(), 7u);
  EXPECT_FALSE(store->contains("id1"));
  for (int i : {0, 2, 3, 4, 5, 6, 7}) expect_record(*store, i, "{}");
}

// A flush that stopped after it wrote the new main file, before it emptied
// the log, leaves the log under the epoch that main file stored. Were the
// next session's log-size checkpoint to move the log into a records
// snapshot then, the log would end one epoch above the main file's, as
// after a flush that completed, and a damaged or missing snapshot would
// pass for one the main file supersedes, with the records only it holds.
TEST(StoreReopen, ALogSizeCheckpointAfterAFlushThatKeptTheLogLosesNothing) {
  using Damage = std::function<void(std::vector<std::uint8_t>&)>;
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"an id's byte flipped", [](auto& b) { b.at(17) ^= 0x20; }},
      {"cut to half", [](auto& b) { b.resize(b.size() / 2); }},
      {"removed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto store = open_with_options(path, options_with(4));
      for (int i = 0; i < 5; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
      const auto log = ruvo::testing::read_bytes(path + ".wal");
      const auto meta = ruvo::testing::read_bytes(path + ".wal.meta");
      store->flush();
      ruvo::testing::write_bytes(path + ".wal", log);
      ruvo::testing::write_bytes(path + ".wal.meta", meta);
    }
    {
      auto store = open(path);
      ASSERT_EQ(store->len(), 5u);
      for (int i = 5; i < 8; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
      store->delete_batch(std::vector<std::string>{"id1"});
      store->checkpoint_wal_locked();
      ASSERT_EQ(ruvo::testing::read_bytes(path + ".wal").size(), 0u);
    }
    const std::string records = path + ".records";
    if (std::filesystem::exists(records)) {
      if (c.damage) {
        auto bytes = ruvo::testing::read_bytes(records);
        c.damage(bytes);
        ruvo::testing::write_bytes(records, bytes);
      } else {
        std::filesystem::remove(records);
      }
    }
    // Either the open refuses, naming the snapshot, or every record is there.
    std::unique_ptr<VectorStore> store;
    try {
      store = open(path);
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(records), std::string::npos) << e.what();
      continue;
    }
    EXPECT_EQ(store->len(), 7u);
    EXPECT_FALSE(store->contains("id1"));
    for (int i : {0, 2, 3, 4, 5, 6, 7}) expect_record(*store, i, "{}");
  }
}

// An epoch file that cannot tell the log's epoch makes every logged record
// pending: replaying records a checkpoint already holds changes nothing,
// while skipping on a guessed epoch would lose the newer ones. The epochs
// written afterwards still rise above those of the checkpoint files.
TEST(StoreReopen, DamagedOrMissingEpochFileReplaysTheWholeLog) {
  using Damage = std::function<void(const std::string&)>;
  const auto cut_to = [](std::size_t n) {
    return Damage([n](const std::string& meta) { std::filesystem::resize_file(meta, n); });
  };
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"cut to 0 bytes", cut_to(0)},
      {"cut to 31 bytes", cut_to(31)},
      {"grown to 33 bytes", cut_to(33)},
      {"removed", [](const std::string& meta) { std::filesystem::remove(meta); }},
  };
  for (const bool with_records_snapshot : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_records_snapshot ? ", after a log-size checkpoint"
                                                                : ", after a flush"));
      TempDir dir;
      const std::string path = dir.file("db");
      if (with_records_snapshot) {
        write_records_past_the_main_file(path);
      } else {
        auto store = open_with_options(path, options_with(4));
        for (int i = 0; i < 8; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
        store->delete_batch(std::vector<std::string>{"id1"});
        store->flush();
      }
      {
        auto store = open(path);
        for (int i = 8; i < 12; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
        store->delete_batch(std::vector<std::string>{"id2"});
      }
      c.damage(path + ".wal.meta");
      {
        auto store = open(path);
        EXPECT_EQ(store->len(), 10u);
        EXPECT_FALSE(store->contains("id1"));
        EXPECT_FALSE(store->contains("id2")) << "a record deleted in the log is back";
        for (int i : {0, 3, 4, 5, 6, 7, 8, 9, 10, 11}) expect_record(*store, i, "{}");
        // The next session's checkpoints go on from above the files' epochs.
        store->set("id12", vec_for(12), JsonValue::parse("{}"));
        store->checkpoint_wal_locked();
        store->set("id13", vec_for(13), JsonValue::parse("{}"));
      }
      auto store = open(path);
      EXPECT_EQ(store->len(), 12u);
      for (int i : {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) expect_record(*store, i, "{}");
    }
  }
}

// What a log record or the records snapshot cannot hold is refused before
// anything changes, by single and batch inserts alike; accepted, it would be
// lost at the next open together with every record the snapshot holds.
TEST(StoreSet, RecordsTheFilesCannotHoldAreRefusedBeforeAnythingChanges) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string too_long(65537, 'L');
  const std::string longest(65536, 'L');
  std::string huge_text(16777216, 'x');
  const JsonValue huge_metadata(JsonValue::Object{{"t", JsonValue(huge_text)}});
  {
    auto store = open_with_options(path, options_with(4));
    store->set("a", vec_for(1), JsonValue::parse("{}"));
    const struct {
      const char* name;
      std::function<void()> insert;
      const char* error;
    } cases[] = {
        {"single, long id", [&] { store->set(too_long, vec_for(2), JsonValue::parse("{}")); },
         "String ID length 65537 exceeds maximum 65536"},
        {"batch, long id",
         [&] {
           store->set_batch({{"b", vec_for(3), JsonValue::parse("{}")},
                             {too_long, vec_for(2), JsonValue::parse("{}")}});
         },
         "String ID length 65537 exceeds maximum 65536"},
        {"batch, long metadata",
         [&] { store->set_batch({{"b", vec_for(3), huge_metadata}}); },
         "Metadata length 16777224 exceeds maximum 16777216"},
        {"batch replacing an id, long metadata",
         [&] { store->set_batch({{"a", vec_for(3), huge_metadata}}); },
         "Metadata length 16777224 exceeds maximum 16777216"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(error_of(c.insert), c.error);
      EXPECT_EQ(store->len(), 1u);
      EXPECT_EQ(store->ids(), std::vector<std::string>{"a"});
      EXPECT_EQ(store->get("a")->first, vec_for(1));
    }
    store->flush();
    store->set_batch({{longest, vec_for(4), JsonValue::parse("{}")}});
    store->checkpoint_wal_locked();
    store->set("after", vec_for(5), JsonValue::parse("{}"));
  }
  auto store = open(path);
  EXPECT_EQ(store->len(), 3u);
  EXPECT_EQ(store->get(longest)->first, vec_for(4));
  EXPECT_EQ(store->get("after")->first, vec_for(5));
}

// A checkpoint writes the rows of the vector file in place before its
// commit point (the main file's or the records snapshot's rename). The row
// of a record that a batch replaced, unlogged, is then the only copy of the
// acknowledged version that the files in force still name: a checkpoint
// that stops before its commit must leave it intact.
TEST(StoreFlush, CheckpointStoppedBeforeItsCommitKeepsTheReplacedRecordsRow) {
  const struct {
    const char* name;
    const char* commit_file;  // made impossible to write
    bool log_size_checkpoint;
  } cases[] = {{"flush", ".ruvo.tmp", false}, {"log-size checkpoint", ".records.tmp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    {
      auto store = open_with_options(path, options_with(4));
      for (int i = 0; i < 6; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
      store->flush();
      if (c.log_size_checkpoint) {
        store->set("id6", vec_for(6), JsonValue::parse("{}"));
        store->checkpoint_wal_locked();
      }
      store->set_batch({{"id2", vec_for(20), JsonValue::parse("{\"v\":1}")},
                        {"id6", vec_for(21), JsonValue::parse("{\"v\":1}")}});
      std::filesystem::create_directory(path + c.commit_file);
      if (c.log_size_checkpoint) {
        EXPECT_THROW(store->checkpoint_wal_locked(), StoreError);
      } else {
        EXPECT_THROW(store->flush(), StoreError);
      }
    }
    std::filesystem::remove(path + c.commit_file);
    auto store = open(path);
    expect_record(*store, 2, "{}");
    if (c.log_size_checkpoint) expect_record(*store, 6, "{}");
    const auto hits = store->search_with_options(vec_for(2), 1, nullptr, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "id2");
  }
}

// The main file keeps a checksum of the rows of the records it holds. Such
// a row keeps its bytes until the next rewrite, also through stops: here a
// record of the main file is deleted, a records snapshot written, the
// process stopped, and the next session's log-size checkpoint must not
// write the emptied slot's row (it would then no longer match). A byte
// changed in a row the main file names is refused naming the vector file.
TEST(StoreReopen, RowsTheMainFileNamesKeepTheirChecksumThroughStops) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    for (int i = 0; i < 10; ++i) store->set("id" + std::to_string(i), vec_for(i), JsonValue::parse("{}"));
    store->flush();
    const std::vector<std::string> gone{"id3"};
    EXPECT_EQ(store->delete_batch(gone), 1u);
    store->checkpoint_wal_locked();
  }
  for (int session = 10; session < 13; ++session) {
    auto store = open(path);
    store->set("id" + std::to_string(session), vec_for(session), JsonValue::parse("{}"));
    store->checkpoint_wal_locked();
  }
  const std::string copy = dir.file("copy");
  for (const char* suffix : {".ruvo", ".wal", ".wal.meta", ".vecs", ".records"}) {
    if (std::filesystem::exists(path + suffix)) std::filesystem::copy_file(path + suffix, copy + suffix);
  }
  {
    auto store = open(path);
    EXPECT_EQ(store->len(), 12u);
    EXPECT_FALSE(store->contains("id3"));
    for (int i : {0, 5, 9, 12}) expect_record(*store, i, "{}");
  }
  std::vector<std::uint8_t> vecs = ruvo::testing::read_bytes(copy + ".vecs");
  vecs[5 * 4 * sizeof(float) + 1] ^= 0x10;
  ruvo::testing::write_bytes(copy + ".vecs", vecs);
  const std::string error = error_of([&] { open(copy); });
  EXPECT_NE(error.find("Vector file is damaged"), std::string::npos) << error;
  EXPECT_NE(error.find("copy.vecs"), std::string::npos) << error;
}

std::uint64_t edge_count(const VectorStore& store) {
  return store.read_edges([](const edge_store::EdgeStore* edges) {
    return edges == nullptr ? std::uint64_t{0} : edges->edge_count();
  });
}

TEST(StoreReopen, SparseVectorsAndEdgesComeBack) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set_hybrid_sparse("a", vec_for(1), sparse::SparseVector::from_pairs({{3, 1.5f}}),
                             JsonValue::parse("{}"));
    store->add_edge({"a", "b", "cites", 0.5f, std::nullopt});
    store->add_edge({"a", "c", "cites", 1.0f, std::nullopt});
    store->flush();
    // Logged after the flush: one stored edge removed, one re-added with a
    // new weight, one new.
    store->remove_edge("a", "c", "cites");
    store->add_edge({"a", "b", "cites", 2.0f, std::nullopt});
    store->add_edge({"b", "d", "likes", 1.0f, std::nullopt});
  }
  auto store = open(path);
  const auto hits = store->sparse_search(sparse::SparseVector::from_pairs({{3, 1.0f}}), 5, nullptr);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(edge_count(*store), 2u);
  const auto out = store->read_edges([](const edge_store::EdgeStore* edges) {
    return edges->get_edges("a", edge_store::EdgeDirection::Outgoing, std::nullopt);
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to_id, "b");
  EXPECT_EQ(out[0].weight, 2.0f);
}

TEST(StoreFlush, LogSizeCheckpointWithEdgesRewritesTheMainFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto store = open_with_options(path, options_with(4));
    store->set("a", vec_for(1), JsonValue::parse("{}"));
    store->flush();
    const auto main_before = ruvo::testing::read_bytes(path + ".ruvo");
    store->add_edge({"a", "b", "t", 1.0f, std::nullopt});
    store->checkpoint_wal_locked();
    EXPECT_NE(ruvo::testing::read_bytes(path + ".ruvo"), main_before);
  }
  EXPECT_EQ(edge_count(*open(path)), 1u);
}


TEST(StoreReopen, MultiVectorStoreKeepsItsEncoderAndTokens) {
  TempDir dir;
  const std::string path = dir.file("db");
  std::vector<std::vector<float>> a(2, std::vector<float>(16, 0.0f));
  std::vector<std::vector<float>> b = a;
  a[0][0] = a[1][1] = 1;
  b[0][14] = b[1][15] = 1;
  {
    VectorStoreOptions options;
    options.multi_vector = muvera::StoredMultiVectorConfig{muvera::MultiVectorConfig{}, 16};
    auto store = open_with_options(path, options);
    store->store("a", a, JsonValue::parse("{}"));
    store->store("b", b, JsonValue::parse("{}"));
    store->flush();
  }
  auto store = open(path);
  EXPECT_EQ(store->metric(), types::Metric::InnerProduct);
  ASSERT_NE(store->muvera_encoder(), nullptr);
  EXPECT_EQ(store->muvera_encoder()->token_dimension(), 16u);
  input::SearchOptions options;
  options.rerank = input::Rerank::on();
  const auto views = muvera::token_views(b);
  const auto hits = store->query_with_options(views, 1, options);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "b");
}

}  // namespace
}  // namespace ruvonex::vector::store::persistence::store_open_test
